// The kernel's three paths (numbers one at a time, blocks of doubles, vector registers on every
// vector target this processor has) give identical Y, ZF, statistics and errors, and each call
// takes the path its quantizers allow.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "runtime/quantize/lanes.hpp"
#include "support/gateway_calls.hpp"
#include "support/kernel_paths.hpp"
#include "support/plugin_calls.hpp"
#include "support/reference_filter.hpp"
#include "support/statistics.hpp"
#include "support/vector_targets.hpp"

namespace {

using namespace testing_support;
using brovatil::KernelPath;

// Takes batches as the quantizer does (its own batch form, or with `generic` the host's generic
// one, a quantize call per value) but offers no register rule: the call runs in blocks.
class BatchesOnly final : public Quantizer {
public:
    BatchesOnly(std::shared_ptr<Quantizer> inner, bool generic)
        : Quantizer(inner->precision), inner_(std::move(inner)), generic_(generic) {}
    void quantize(number* value) override {
        inner_->quantize(value);
        counter = inner_->counter;
    }
    bool quantizesBatches() const noexcept override { return inner_->quantizesBatches(); }
    void quantizeBatch(double* values, std::size_t count) override {
        if (generic_) {
            Quantizer::quantizeBatch(values, count);
        } else {
            inner_->quantizeBatch(values, count);
            counter = inner_->counter;
        }
    }

private:
    std::shared_ptr<Quantizer> inner_;
    bool generic_;
};

// A format and what a call whose three active quantizers are all like it may take.
struct Format {
    const char* text;
    bool registers;   // a rule the kernel applies in registers
    bool batches;     // batches (every overflow rule but error)
    bool doubleMode;  // precision of at most 53 bits, so every number is in double mode
};

const Format formats[] = {
    {"fixed:12:8:floor:saturate", true, true, true},      {"fixed:10:6:round:wrap", true, true, true},
    {"fixed:9:5:convergent:symmetric", true, true, true}, {"fixed:11:7:nearest:zero", true, true, true},
    {"fixed:8:9:halfodd:saturate", true, true, true},     {"fixed:8:-2:ceil:wrap", true, true, true},
    {"fixed:16:15:away:symmetric", true, true, true},     {"fixed:14:6:halfzero:wrap", true, true, true},
    {"fixed:12:4:fix:zero", true, true, true},            {"fixed:13:3:halfdown:saturate", true, true, true},
    {"ufixed:10:6:fix:saturate", true, true, true},       {"ufixed:9:5:halfdown:wrap", true, true, true},
    {"ufixed:8:4:halfzero:zero", true, true, true},       {"ufixed:12:2:round:symmetric", true, true, true},
    {"fixed:40:30:floor:saturate", true, true, true},     {"fixed:52:20:convergent:wrap", true, true, true},
    {"none", true, true, true},                           {"fixed:53:20:away:wrap", false, true, true},
    {"float:10:4:convergent:inf", true, true, true},      {"float:12:5:away:saturate", true, true, true},
    {"float:9:3:halfodd:error", true, false, true},       {"half", true, true, true},
    {"single", true, true, true},                         {"double", true, true, true},
    {"fixed:60:30:floor:saturate", false, true, false},
};

// Floor rules, which the register kernel takes in a kernel of their own when all three quantizers
// have one: scalings above and below one, unsigned and symmetric ranges, every overflow rule.
const Format floorFormats[] = {
    {"fixed:12:8:floor:saturate", true, true, true},  {"fixed:40:30:floor:saturate", true, true, true},
    {"fixed:8:-2:floor:symmetric", true, true, true}, {"ufixed:10:6:floor:saturate", true, true, true},
    {"fixed:16:15:floor:wrap", true, true, true},     {"fixed:11:7:floor:zero", true, true, true},
    {"fixed:14:6:floor:error", true, false, true},    {"ufixed:9:12:floor:symmetric", true, true, true},
};

// Roundings to nearest with a tie rule or away from zero, which have a kernel of their own as well.
const Format nearestOrAwayFormats[] = {
    {"fixed:10:6:round:wrap", true, true, true},          {"fixed:11:7:nearest:zero", true, true, true},
    {"fixed:8:9:halfodd:saturate", true, true, true},     {"fixed:16:15:away:symmetric", true, true, true},
    {"fixed:14:6:halfzero:wrap", true, true, true},       {"fixed:13:3:halfdown:saturate", true, true, true},
    {"ufixed:9:5:halfdown:wrap", true, true, true},       {"fixed:12:-3:away:error", true, false, true},
};

// Rules that end the call at the first overflow.
const Format errorFormats[] = {
    {"fixed:12:4:floor:error", true, false, true},
    {"fixed:16:8:round:error", true, false, true},
    {"fixed:20:4:halfodd:error", true, false, true},
};
// Wide enough to pass the values that overflow the error formats.
const Format wide = {"fixed:40:12:convergent:saturate", true, true, true};

enum class Route { ours, oneAtATime, batches, genericBatches };

// The path a call takes, from what its three formats allow.
KernelPath expectedPath(Route route, const std::array<Format, 3>& chosen) {
    bool registers = true, batches = true, doubleMode = true;
    for (const Format& format : chosen) {
        registers = registers && format.registers;
        batches = batches && format.batches;
        doubleMode = doubleMode && format.doubleMode;
    }
    if (route == Route::oneAtATime) return KernelPath::oneAtATime;
    if (!doubleMode) return route == Route::ours ? KernelPath::multiplePrecision : KernelPath::oneAtATime;
    if (route == Route::ours && registers) return KernelPath::registers;
    return batches ? KernelPath::blocks : KernelPath::oneAtATime;
}

// Values in a range that makes the narrow formats overflow, with some special values: Inf and
// NaN, and huge finite values whose folds and products overflow to Inf.
std::vector<Complex> randomSignal(std::mt19937& random, size_t count, Kind kind) {
    std::uniform_real_distribution<double> uniform(-12.0, 12.0);
    std::vector<Complex> values;
    for (size_t i = 0; i < count; ++i) {
        double re = uniform(random);
        if (i % 97 == 5) re = std::numeric_limits<double>::infinity();
        if (i % 89 == 7) re = std::nan("");
        if (i % 61 == 11) re = -1e300;
        if (i % 53 == 3) re = 0.0;
        values.emplace_back(re, kind == Kind::complex ? uniform(random) : 0.0);
    }
    return values;
}

kov::Array arrayOf(std::vector<int32_t> dims, const std::vector<Complex>& values, Kind kind) {
    return kind == Kind::complex ? doubles(dims, realsOf(values), imagsOf(values)) : doubles(dims, realsOf(values));
}

using Outcome = GatewayOutcome;

// One call through the plug-in's code in this process, so that the path it took can be read. Each
// starts from the same number defaults: a call leaves its working precision as the default, and the
// next call builds its numerator at that precision before it sets its own.
Outcome runCall(Route route, const std::array<Format, 3>& chosen, const kov::Array& b, const kov::Array& x,
                const kov::Array& zi) {
    number::setDefaultPrecision(number::doublePrecision, false);
    std::vector<std::shared_ptr<kov::FormatQuantizer>> ours;
    std::vector<std::shared_ptr<Quantizer>> slots = {kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                                                     kov::makeQuantizer("none")};
    for (const Format& format : chosen) {
        ours.push_back(kov::makeQuantizer(format.text));
        switch (route) {
            case Route::ours: slots.push_back(ours.back()); break;
            case Route::oneAtATime: slots.push_back(std::make_shared<OneValueAtATime>(ours.back())); break;
            case Route::batches: slots.push_back(std::make_shared<BatchesOnly>(ours.back(), false)); break;
            case Route::genericBatches: slots.push_back(std::make_shared<BatchesOnly>(ours.back(), true)); break;
        }
    }
    return callGateway(slots, ours, b, x, zi);
}

class BatchPath : public ::testing::TestWithParam<VariantKinds> {};

TEST_P(BatchPath, EveryPathEqualsTheOneAtATimePathAndIsTaken) {
    const VariantKinds kinds = GetParam();
    std::mt19937 random(2024);
    std::vector<Format> withRegisterRules;
    for (const Format& format : formats) {
        if (format.registers) withRegisterRules.push_back(format);
    }
    std::uniform_int_distribution<size_t> pick(0, std::size(formats) - 1);
    std::uniform_int_distribution<size_t> pickRegisters(0, withRegisterRules.size() - 1);
    std::uniform_int_distribution<size_t> pickFloor(0, std::size(floorFormats) - 1);
    std::uniform_int_distribution<size_t> pickNearestOrAway(0, std::size(nearestOrAwayFormats) - 1);
    for (int trial = 0; trial < 32; ++trial) {
        // Some signals end in a block shorter than one vector step.
        const int L = 1 + trial % 9, M = trial % 3 == 0 ? 257 + (trial / 3) % 3 : 300 + 37 * trial, N = 1 + trial % 2;
        // Every other trial takes only formats with register rules, and of the others every other
        // one only floor rules or only roundings to nearest or away.
        const bool registers = trial % 2 == 0, floorRules = trial % 4 == 1, nearestOrAwayRules = trial % 4 == 3;
        std::array<Format, 3> chosen;
        for (Format& format : chosen) {
            format = floorRules           ? floorFormats[pickFloor(random)]
                     : nearestOrAwayRules ? nearestOrAwayFormats[pickNearestOrAway(random)]
                     : registers          ? withRegisterRules[pickRegisters(random)]
                                          : formats[pick(random)];
        }
        SCOPED_TRACE(std::string(chosen[0].text) + " " + chosen[1].text + " " + chosen[2].text + " L=" + std::to_string(L));
        const auto b = arrayOf({L, 1}, randomSignal(random, size_t(L), kinds.coefficient), kinds.coefficient);
        const auto x = arrayOf({M, N}, randomSignal(random, size_t(M * N), kinds.signal), kinds.signal);
        const auto zi = arrayOf({L, N}, randomSignal(random, size_t(L * N), kinds.state), kinds.state);

        const Outcome reference = runCall(Route::oneAtATime, chosen, b, x, zi);
        // A call that ends in an error (an error-mode format that overflows) reports no path.
        const bool completes = reference.error.empty();
        if (completes) {
            EXPECT_EQ(reference.path, KernelPath::oneAtATime);
        }
        onEveryTarget([&] {
            for (Route route : {Route::ours, Route::batches, Route::genericBatches}) {
                const Outcome got = runCall(route, chosen, b, x, zi);
                SCOPED_TRACE(pathName(got.path));
                if (completes) {
                    EXPECT_EQ(got.path, expectedPath(route, chosen)) << pathName(expectedPath(route, chosen));
                }
                expectSame(got, reference);
            }
        });
    }
}

// Error mode in registers: the call ends at the first overflow in the one-at-a-time order, with
// the message and the statistics of that moment, wherever in the signal the overflow comes.
TEST_P(BatchPath, ErrorModeStopsWhereTheOneAtATimePathStops) {
    const VariantKinds kinds = GetParam();
    const int L = 7, M = 702;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> small(-0.5, 0.5);
    const auto signalOf = [&](int overflowAt) {
        std::vector<Complex> values;
        for (int i = 0; i < M; ++i) {
            const double re = i == overflowAt ? 1e6 : small(random);
            values.emplace_back(re, kinds.signal == Kind::complex ? small(random) : 0.0);
        }
        return values;
    };
    std::vector<Complex> coefficients, state;
    for (int i = 0; i < L; ++i) {
        coefficients.emplace_back(small(random), kinds.coefficient == Kind::complex ? small(random) : 0.0);
        state.emplace_back(small(random), kinds.state == Kind::complex ? small(random) : 0.0);
    }
    const auto b = arrayOf({L, 1}, coefficients, kinds.coefficient);
    const auto zi = arrayOf({L, 1}, state, kinds.state);
    // -1: no overflow; then in the first block, the middle of the second, the last vector step,
    // and the last samples, which are left to the one-at-a-time path.
    for (int overflowAt : {-1, 3, 300, 697, 701}) {
        for (size_t slot = 0; slot < 3; ++slot) {
            std::array<Format, 3> chosen = {wide, wide, wide};
            chosen[slot] = errorFormats[slot];
            SCOPED_TRACE("overflow at " + std::to_string(overflowAt) + " in " + chosen[slot].text);
            const auto x = arrayOf({M, 1}, signalOf(overflowAt), kinds.signal);
            const Outcome reference = runCall(Route::oneAtATime, chosen, b, x, zi);
            EXPECT_EQ(reference.error.empty(), overflowAt < 0) << reference.error;
            onEveryTarget([&] {
                const Outcome got = runCall(Route::ours, chosen, b, x, zi);
                if (overflowAt < 0) {
                    EXPECT_EQ(got.path, KernelPath::registers) << pathName(got.path);
                }
                expectSame(got, reference);
            });
        }
    }
}

// Signals whose values all lie on the grid of the one format the three quantizers share, at full
// scale so that folds and sums overflow: with coefficients that keep every product in range, that
// let products overflow or round them to zero, with negative zeros, with one block that holds a
// value off the grid or a NaN, with a coefficient far below the quantum, and in error mode with
// the first overflow late in the signal, and with small values among which a full-scale one
// comes at random, so that folds, sums and products overflow now and then but seldom enough
// that a step tests the lanes and applies the overflow rule only to the vectors with a lane out.
// Every path gives what the one-at-a-time path gives.
TEST_P(BatchPath, ValuesOnTheGridOfTheSharedFormatAgree) {
    enum class Twist { none, negativeZeros, offTheGrid, nan, tinyCoefficient, lateOverflow, rareOverflows };
    const struct {
        const char* format;
        double largestCoefficient;  // a multiple of the quantum
        int L;
        Twist twist;
    } cases[] = {
        {"fixed:16:15", 0.125, 64, Twist::none},
        {"fixed:16:15", 0.125, 63, Twist::none},
        {"fixed:16:15", 1.0, 9, Twist::none},
        {"fixed:16:15", 0.125, 8, Twist::negativeZeros},
        {"fixed:16:15", 0x1p-13, 7, Twist::none},
        {"fixed:12:8:floor:symmetric", 2.0, 6, Twist::none},
        {"ufixed:10:6:floor:saturate", 0.5, 5, Twist::none},
        {"fixed:32:30", 0.75, 4, Twist::none},
        {"fixed:12:70", 0x1p-60, 4, Twist::none},
        {"fixed:16:15", 0.125, 10, Twist::offTheGrid},
        {"fixed:16:15", 0.125, 3, Twist::nan},
        {"fixed:16:15", 0.125, 2, Twist::tinyCoefficient},
        {"fixed:14:6:floor:error", 0.5, 5, Twist::none},
        {"fixed:14:6:floor:error", 0.5, 5, Twist::lateOverflow},
        {"fixed:14:6:floor:error", 0.5, 2, Twist::lateOverflow},
        {"fixed:16:15:convergent:saturate", 0.125, 64, Twist::none},
        {"fixed:16:15:round:symmetric", 0.125, 63, Twist::negativeZeros},
        {"fixed:12:8:halfodd:saturate", 2.0, 6, Twist::none},
        {"fixed:16:15:ceil:saturate", 0x1p-13, 7, Twist::none},
        {"fixed:16:15:fix:saturate", 0.125, 10, Twist::offTheGrid},
        {"ufixed:10:6:away:saturate", 0.5, 5, Twist::none},
        {"fixed:14:6:nearest:error", 0.5, 5, Twist::lateOverflow},
        {"fixed:16:15:floor:wrap", 0.125, 64, Twist::none},
        {"fixed:16:15:round:wrap", 1.0, 9, Twist::negativeZeros},
        {"ufixed:10:6:convergent:wrap", 0.5, 5, Twist::none},
        {"fixed:16:15:floor:zero", 0.125, 63, Twist::none},
        {"fixed:12:8:halfzero:zero", 2.0, 6, Twist::offTheGrid},
        {"fixed:40:30", 0.125, 64, Twist::none},
        {"fixed:40:30:round:wrap", 0.125, 63, Twist::negativeZeros},
        {"fixed:48:8:floor:zero", 0x1p10, 9, Twist::none},
        {"fixed:52:20:convergent:saturate", 0x1p-2, 5, Twist::none},
        {"fixed:40:30:floor:error", 0.5, 2, Twist::lateOverflow},
        {"fixed:16:15", 1.0, 64, Twist::rareOverflows},
        {"fixed:16:15:floor:wrap", 1.0, 63, Twist::rareOverflows},
        {"fixed:16:15:floor:zero", 0.125, 9, Twist::rareOverflows},
        {"fixed:12:8:round:symmetric", 2.0, 64, Twist::rareOverflows},
        {"fixed:12:8:halfodd:wrap", 1.0, 64, Twist::rareOverflows},
        {"fixed:14:6:nearest:zero", 1.0, 63, Twist::rareOverflows},
        {"fixed:16:15:ceil:wrap", 1.0, 64, Twist::rareOverflows},
        {"fixed:16:15:fix:zero", 1.0, 8, Twist::rareOverflows},
        {"fixed:10:6:convergent:saturate", 0.5, 63, Twist::rareOverflows},
        {"fixed:40:30:away:wrap", 0.5, 64, Twist::rareOverflows},
    };
    const VariantKinds kinds = GetParam();
    std::mt19937 random(16);
    const int M = 700, N = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " L=" + std::to_string(c.L) + " twist " +
                     std::to_string(static_cast<int>(c.twist)));
        kov::QuantizerRule rule;
        ASSERT_TRUE(kov::makeQuantizer(c.format)->registerRule(&rule));
        const double quantum = rule.unscale;
        const double low = static_cast<double>(rule.low), high = static_cast<double>(rule.high);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        const auto onGrid = [&](double lowest, double highest) {
            return std::floor(std::uniform_real_distribution<double>(lowest, highest + 1.0)(random)) * quantum;
        };
        const auto values = [&](size_t count, Kind kind, bool small) {
            std::vector<Complex> result;
            for (size_t i = 0; i < count; ++i) {
                const double lowest = small ? std::ceil(low / 64) : low, highest = small ? std::floor(high / 64) : high;
                double re = onGrid(lowest, highest);
                const double im = kind == Kind::complex ? onGrid(lowest, highest) : 0.0;
                if (c.twist == Twist::negativeZeros && i % 7 == 2) re = -0.0;
                result.emplace_back(re, im);
            }
            return result;
        };
        std::vector<Complex> coefficients;
        for (int k = 0; k < c.L; ++k) {
            const auto coefficient = [&] { return std::round(unit(random) * c.largestCoefficient / quantum) * quantum; };
            const double re = coefficient();
            coefficients.emplace_back(c.twist == Twist::negativeZeros && k % 3 == 0 ? -0.0 : re,
                                      kinds.coefficient == Kind::complex ? coefficient() : 0.0);
        }
        if (c.twist == Twist::tinyCoefficient) coefficients[0] = 1e-300;
        const bool small = c.twist == Twist::lateOverflow || c.twist == Twist::rareOverflows;
        std::vector<Complex> signal = values(size_t(M * N), kinds.signal, small);
        if (c.twist == Twist::rareOverflows) {
            std::uniform_int_distribution<int> percent(0, 99);
            for (Complex& value : signal) {
                if (percent(random) == 0) value = {(percent(random) % 2 == 0 ? high : low) * quantum, value.imag()};
            }
        }
        if (c.twist == Twist::offTheGrid) signal[300] = 1.5 * quantum;
        if (c.twist == Twist::nan) signal[520] = std::nan("");
        if (c.twist == Twist::lateOverflow) {
            signal[450] = high * quantum;
            signal[451] = low * quantum;
        }
        const auto b = arrayOf({c.L, 1}, coefficients, kinds.coefficient);
        const auto x = arrayOf({M, N}, signal, kinds.signal);
        const auto zi = arrayOf({c.L, N}, values(size_t(c.L * N), kinds.state, small), kinds.state);
        const Format format{c.format, true, rule.overflow != kov::OverflowMode::error, true};
        const std::array<Format, 3> chosen = {format, format, format};
        const Outcome reference = runCall(Route::oneAtATime, chosen, b, x, zi);
        const bool completes = reference.error.empty();
        EXPECT_EQ(completes, rule.overflow != kov::OverflowMode::error) << reference.error;
        onEveryTarget([&] {
            const Outcome got = runCall(Route::ours, chosen, b, x, zi);
            if (completes) {
                EXPECT_EQ(got.path, KernelPath::registers) << pathName(got.path);
            }
            expectSame(got, reference);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(AllVariants, BatchPath, ::testing::ValuesIn(allVariants),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A run of infinite samples makes folds of Inf - Inf, which are NaN: the paths must still agree.
TEST(BatchPathSpecials, InfiniteRunsAgree) {
    std::vector<double> x(400, 0.5);
    for (size_t i = 100; i < 140; ++i) x[i] = std::numeric_limits<double>::infinity();
    const auto b = doubles({4, 1}, {0.5, 0.25, -0.25, -0.5});
    const auto signal = doubles({400, 1}, x);
    const auto zi = doubles({4, 1}, {0, 0, 0, 0});
    const std::array<Format, 3> chosen = {Format{"fixed:16:15", true, true, true}, Format{"fixed:20:15", true, true, true},
                                          Format{"fixed:24:15", true, true, true}};
    const Outcome reference = runCall(Route::oneAtATime, chosen, b, signal, zi);
    onEveryTarget([&] {
        const Outcome got = runCall(Route::ours, chosen, b, signal, zi);
        EXPECT_EQ(got.path, KernelPath::registers);
        expectSame(got, reference);
    });
}

}  // namespace

namespace {

// Values at the edges of each rounding rule through the multiplicand quantizer of a one-tap filter,
// in every rounding mode: registers on every target agree with one value at a time. For a fixed
// format: ties, just beside ties, just below one half, signed zeros, subnormals, codes near 2^52
// and beyond; for one whose codes reach 2^53, ties and odd codes just below and above 2^52, which
// are in range there. For a floating one (float:14:5: 8 fraction bits, largest finite 65408, smallest
// subnormal 2^-22): ties and near ties in a normal and in the subnormal range, the largest finite
// value and beyond, values that round to zero, and subnormal doubles.
TEST(BatchPathSpecials, RoundingEdgesAgreeInEveryMode) {
    const double quantum = 0x1p-4;
    const struct {
        const char* format;  // followed by ROUND:OVERFLOW
        std::vector<const char*> overflows;
        std::vector<double> edges;
    } families[] = {
        {"fixed:50:4:",
         {"saturate", "wrap", "zero"},
         {0.5 * quantum, -0.5 * quantum, 1.5 * quantum, -2.5 * quantum, 0x1.fffffffffffffp-2 * quantum,
          -0x1.fffffffffffffp-2 * quantum, 0x1.0000000000001p-1 * quantum, 0.0, -0.0, 0x1p-1074, -0x1p-1060,
          0x1.fffffffffffffp51, -0x1.fffffffffffffp51, 4503599627370495.5, 0x1p53, 7.25, -7.25, 1e300, -1e300}},
        {"ufixed:53:0:",
         {"saturate", "zero"},
         {4503599627370495.5, -4503599627370495.5, 0x1p52 + 1, -(0x1p52 + 3), 0x1p53 - 1, -0x1p53, 0x1p53,
          0x1p51 + 0.5, -(0x1p51 + 1.5), 0.5, -0.5, 2.5, -3.5, 0x1.fffffffffffffp-2}},
        {"float:14:5:",
         {"inf", "saturate"},
         {1 + 0x1p-9, 1 + 3 * 0x1p-9, -(1 + 5 * 0x1p-9), 1 + 0x1p-9 + 0x1p-40, 0x1.fffffffffffffp-1, 65408.0,
          65409.0, 65535.0, 65536.0, -70000.0, 0x1p-15 + 0x1p-24, 0x1p-23, -3 * 0x1p-23, 0x1p-23 * 0.9, 1e-300,
          0x1p-1060, 0.0, -0.0, 1e300, 3.0}},
    };
    const auto b = doubles({1, 1}, {1.0});
    const auto zi = doubles({1, 1}, {0.0});
    for (const auto& family : families) {
        std::vector<double> x;
        for (int i = 0; i < 48; ++i) x.insert(x.end(), family.edges.begin(), family.edges.end());
        const auto signal = doubles({static_cast<int32_t>(x.size()), 1}, x);
        for (const char* round : {"floor", "ceil", "fix", "away", "round", "nearest", "halfdown", "halfzero",
                                  "convergent", "halfodd"}) {
            for (const char* overflow : family.overflows) {
                const std::string multiplicand = family.format + std::string(round) + ":" + overflow;
                // The rule in the multiplicand alone takes the kernel for any rules; in all three
                // slots, the kernel shaped for it where there is one.
                for (const bool inEverySlot : {false, true}) {
                    SCOPED_TRACE(multiplicand + (inEverySlot ? " in every slot" : " as multiplicand"));
                    const char* others = inEverySlot ? multiplicand.c_str() : "none";
                    const std::array<Format, 3> chosen = {Format{multiplicand.c_str(), true, true, true},
                                                          Format{others, true, true, true},
                                                          Format{others, true, true, true}};
                    const Outcome reference = runCall(Route::oneAtATime, chosen, b, signal, zi);
                    onEveryTarget([&] {
                        const Outcome got = runCall(Route::ours, chosen, b, signal, zi);
                        EXPECT_EQ(got.path, KernelPath::registers);
                        expectSame(got, reference);
                    });
                }
            }
        }
    }
}

}  // namespace

namespace {

kov::QuantizerRule ruleOf(const char* format) {
    kov::QuantizerRule rule;
    EXPECT_TRUE(kov::makeQuantizer(format)->registerRule(&rule)) << format;
    return rule;
}

// The register kernel takes a kernel of one shape of rule exactly when all three rules have it
// (floor; a rounding to nearest or away, which is convergent too where the target does not round
// to even itself), and any other mix the kernel for any rules.
TEST(BatchPathSpecials, ShapedKernelIsTakenWhenAllThreeRulesShareTheShape) {
    using kov::HWY_NAMESPACE::StepShape;
    const StepShape convergent = kov::HWY_NAMESPACE::roundIsExact ? StepShape::any : StepShape::nearestOrAway;
    const struct {
        std::array<const char*, 3> formats;
        StepShape shape;
    } cases[] = {
        {{"fixed:16:15", "fixed:32:30", "fixed:40:30"}, StepShape::floor},
        {{"fixed:8:-2:floor:wrap", "ufixed:10:6:floor:zero", "fixed:14:6:floor:error"}, StepShape::floor},
        {{"fixed:16:15", "fixed:16:15:ceil", "fixed:16:15"}, StepShape::any},
        {{"none", "fixed:16:15", "fixed:16:15"}, StepShape::any},
        {{"fixed:16:15", "fixed:16:15", "half"}, StepShape::any},
        {{"fixed:16:15:convergent", "fixed:16:15:convergent", "fixed:16:15:convergent"}, convergent},
        {{"fixed:16:15:halfodd", "fixed:20:15:away:wrap", "ufixed:12:4:round:symmetric"}, StepShape::nearestOrAway},
        {{"fixed:9:5:nearest:zero", "fixed:10:6:halfdown", "fixed:12:-2:halfzero:error"}, StepShape::nearestOrAway},
        {{"fixed:16:15:halfodd", "fixed:16:15", "fixed:16:15:halfodd"}, StepShape::any},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.formats[0]) + " " + c.formats[1] + " " + c.formats[2]);
        const kov::QuantizerRule rules[3] = {ruleOf(c.formats[0]), ruleOf(c.formats[1]), ruleOf(c.formats[2])};
        EXPECT_EQ(kov::HWY_NAMESPACE::sharedStepShape(rules), c.shape);
    }
}

}  // namespace
