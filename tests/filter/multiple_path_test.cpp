// Calls with multiple-precision numbers take the path on reused scratch numbers, which gives the
// one-at-a-time path's Y, ZF, step counts, statistics, counters and errors bit for bit, in filter
// and in trace mode: random calls of every variant with floating formats, fixed formats wider than
// 128 bits, formats that fit a double mixed in, working precisions the caller widens, and
// error-mode formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>

#include "support/gateway_calls.hpp"
#include "support/kernel_paths.hpp"
#include "support/plugin_calls.hpp"
#include "support/random_signals.hpp"
#include "support/statistics.hpp"

namespace {

using namespace testing_support;
using brovatil::KernelPath;

// A quantizer that leaves values alone and needs a given precision, for the precision-only slots.
class PrecisionOnly final : public Quantizer {
public:
    explicit PrecisionOnly(uint32_t needed) : Quantizer(needed) {}
    void quantize(number*) override {}
};

// Formats that keep a call on MPFR: floating formats wider than a double, fixed formats wider
// than 128 bits. Each call has one of them, in a random slot.
const char* const mpfrFormats[] = {
    "float:80:15",
    "float:90:20:floor:saturate",
    "float:100:11:halfodd:saturate",
    "float:64:9:away:error",
    "fixed:160:150",
    "fixed:140:100:halfodd:wrap",
    "ufixed:150:140:ceil:zero",
    "fixed:200:20:convergent:symmetric",
    "fixed:135:128:round:error",
};
// Formats for the other two slots, narrow ones included.
const char* const anyFormats[] = {
    "fixed:16:15", "fixed:12:4:round:wrap", "none", "single", "float:20:6:fix:inf",
    "fixed:90:80:nearest:saturate", "ufixed:70:40:halfzero:wrap", "fixed:40:30:floor:error",
    "float:80:15", "fixed:160:150",
};

using Outcome = GatewayOutcome;

// One call through the plug-in's code in this process, so that the path it took can be read.
Outcome runCall(bool oneValueAtATime, const std::array<std::string, 3>& formats, uint32_t widerPrecision,
                const kov::Array& b, const kov::Array& x, const kov::Array& zi, int32_t nOutputs = 2) {
    std::vector<std::shared_ptr<kov::FormatQuantizer>> ours;
    std::vector<std::shared_ptr<Quantizer>> slots = {std::make_shared<PrecisionOnly>(widerPrecision),
                                                     std::make_shared<PrecisionOnly>(0),
                                                     std::make_shared<PrecisionOnly>(0)};
    for (const std::string& format : formats) {
        ours.push_back(kov::makeQuantizer(format));
        slots.push_back(oneValueAtATime ? std::make_shared<OneValueAtATime>(ours.back())
                                        : std::shared_ptr<Quantizer>(ours.back()));
    }
    // The numerator is converted at the default the last call left: make it this call's own, so
    // that both runs of a call start alike.
    uint32_t working = 0;
    for (const auto& q : slots) working = std::max(working, q->precision);
    number::setDefaultPrecision(working, false);
    return callGateway(slots, ours, b, x, zi, nOutputs);
}

kov::Array arrayOf(std::vector<int32_t> dims, const std::vector<Complex>& values, Kind kind) {
    return kind == Kind::complex ? doubles(dims, realsOf(values), imagsOf(values)) : doubles(dims, realsOf(values));
}

class MultiplePath : public ::testing::TestWithParam<VariantKinds> {};

TEST_P(MultiplePath, EqualsTheOneAtATimePathAndIsTaken) {
    const VariantKinds kinds = GetParam();
    std::mt19937 random(1117);
    std::uniform_int_distribution<size_t> pickMpfr(0, std::size(mpfrFormats) - 1);
    std::uniform_int_distribution<size_t> pickAny(0, std::size(anyFormats) - 1);
    std::uniform_int_distribution<int> pickSlot(0, 2);
    // Working precisions the caller asks for: none, a few bits more, far more.
    const uint32_t widerPrecisions[] = {0, 0, 150, 260};
    int errors = 0;
    for (int trial = 0; trial < 16; ++trial) {
        const int L = 1 + trial % 7, M = 3 + 5 * trial, N = 1 + trial % 2;
        std::array<std::string, 3> formats = {anyFormats[pickAny(random)], anyFormats[pickAny(random)],
                                              anyFormats[pickAny(random)]};
        formats[static_cast<size_t>(pickSlot(random))] = mpfrFormats[pickMpfr(random)];
        const uint32_t wider = widerPrecisions[trial % 4];
        SCOPED_TRACE(formats[0] + " " + formats[1] + " " + formats[2] + " precision " + std::to_string(wider) +
                     " L=" + std::to_string(L));
        const auto b = arrayOf({L, 1}, randomSignal(random, size_t(L), kinds.coefficient, true), kinds.coefficient);
        const auto x = arrayOf({M, N}, randomSignal(random, size_t(M * N), kinds.signal, true), kinds.signal);
        const auto zi = arrayOf({L, N}, randomSignal(random, size_t(L * N), kinds.state, true), kinds.state);

        // Filter and trace mode (two outputs and three).
        for (const int32_t nOutputs : {2, 3}) {
            SCOPED_TRACE(nOutputs);
            const Outcome reference = runCall(true, formats, wider, b, x, zi, nOutputs);
            const Outcome got = runCall(false, formats, wider, b, x, zi, nOutputs);
            EXPECT_EQ(reference.path, reference.error.empty() ? KernelPath::oneAtATime : KernelPath::none);
            EXPECT_EQ(got.path, got.error.empty() ? KernelPath::multiplePrecision : KernelPath::none);
            errors += nOutputs == 2 && !reference.error.empty();
            expectSame(got, reference);
        }
    }
    // Some calls end in an error-mode overflow, some run to the end.
    EXPECT_GT(errors, 0);
    EXPECT_LT(errors, 16);
}

INSTANTIATE_TEST_SUITE_P(AllVariants, MultiplePath, ::testing::ValuesIn(allVariants),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Formats that fit a double, in a call whose working precision the caller widens past 53 bits:
// every number is a multiple-precision one, and the call takes the path too.
TEST(MultiplePathWidened, NarrowFormatsAtAWideWorkingPrecision) {
    const auto b = doubles({3, 1}, {0.375, -0.5, 0.125});
    const auto x = doubles({40, 1}, std::vector<double>(40, 0.3));
    const auto zi = doubles({3, 1}, {0.1, 0.2, -0.7});
    const std::array<std::string, 3> formats = {"fixed:16:15", "single", "fixed:20:10:halfodd:wrap"};
    const Outcome reference = runCall(true, formats, 100, b, x, zi);
    const Outcome got = runCall(false, formats, 100, b, x, zi);
    EXPECT_EQ(got.path, KernelPath::multiplePrecision);
    expectSame(got, reference);
}

}  // namespace
