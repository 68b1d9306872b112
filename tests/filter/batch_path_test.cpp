// The batched kernel and the one-at-a-time kernel give identical Y, ZF and statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "support/plugin_calls.hpp"
#include "support/random_signals.hpp"
#include "support/reference_filter.hpp"
#include "support/statistics.hpp"

namespace {

using namespace testing_support;

// Forwards to a quantizer of ours but refuses batches, so the call runs one value at a time.
class OneAtATime final : public Quantizer {
public:
    explicit OneAtATime(std::shared_ptr<Quantizer> inner) : Quantizer(inner->precision), inner_(std::move(inner)) {}
    void quantize(number* value) override { inner_->quantize(value); }

private:
    std::shared_ptr<Quantizer> inner_;
};

// Takes batches through the host's generic batch form (one quantize per value): exercises the
// batched kernel whatever the quantizer library offers.
class GenericBatches final : public Quantizer {
public:
    explicit GenericBatches(std::shared_ptr<Quantizer> inner) : Quantizer(inner->precision), inner_(std::move(inner)) {}
    void quantize(number* value) override { inner_->quantize(value); }
    bool quantizesBatches() const noexcept override { return true; }

private:
    std::shared_ptr<Quantizer> inner_;
};

const char* const formatsOfEveryMode[] = {
    "fixed:12:8:floor:saturate",   "fixed:10:6:round:wrap",       "fixed:9:5:convergent:symmetric",
    "fixed:11:7:nearest:zero",     "fixed:8:9:halfodd:saturate",  "fixed:8:-2:ceil:wrap",
    "ufixed:10:6:fix:saturate",    "ufixed:9:5:halfdown:wrap",    "ufixed:8:4:halfzero:zero",
    "float:10:4:convergent:inf",   "float:12:5:away:saturate",    "half",
    "single",                      "double",                      "none",
    "fixed:40:30:floor:saturate",  "fixed:52:20:convergent:wrap",
};

// The formats a kernel may apply in registers itself: the fused path runs when all three are such.
const char* const formatsWithLaneRules[] = {
    "fixed:12:8:floor:saturate", "fixed:9:5:convergent:symmetric", "ufixed:10:6:fix:saturate",
    "fixed:16:15:ceil:saturate", "fixed:40:30:floor:saturate",     "none",
};

kov::Array arrayOf(std::vector<int32_t> dims, const std::vector<Complex>& values, Kind kind) {
    return kind == Kind::complex ? doubles(dims, realsOf(values), imagsOf(values)) : doubles(dims, realsOf(values));
}

struct Outcome {
    std::vector<Complex> y, zf;
    std::vector<kov::QuantizerStatistics> statistics;
    std::vector<int32_t> counters;
};

enum class Path { ours, oneAtATime, genericBatches };

class BatchPath : public ::testing::TestWithParam<VariantKinds> {};

TEST_P(BatchPath, EqualsTheOneAtATimePath) {
    const VariantKinds kinds = GetParam();
    std::mt19937 random(2024);
    std::uniform_int_distribution<size_t> pick(0, std::size(formatsOfEveryMode) - 1);
    std::uniform_int_distribution<size_t> pickLaneRule(0, std::size(formatsWithLaneRules) - 1);
    for (int trial = 0; trial < 24; ++trial) {
        // Some signals end in a batch shorter than one vector step.
        const int L = 1 + trial % 9, M = trial % 3 == 0 ? 257 + (trial / 3) % 3 : 300 + 37 * trial, N = 1 + trial % 2;
        // Every other trial takes formats with lane rules and finite signals: the fused path.
        const bool laneRules = trial % 2 == 0;
        auto drawFormat = [&] { return laneRules ? formatsWithLaneRules[pickLaneRule(random)] : formatsOfEveryMode[pick(random)]; };
        const std::string formats[3] = {drawFormat(), drawFormat(), drawFormat()};
        SCOPED_TRACE(formats[0] + " " + formats[1] + " " + formats[2] + " L=" + std::to_string(L));
        const auto b = randomSignal(random, size_t(L), kinds.coefficient, !laneRules);
        const auto x = randomSignal(random, size_t(M * N), kinds.signal, !laneRules);
        const auto zi = randomSignal(random, size_t(L * N), kinds.state, !laneRules);

        auto run = [&](Path path) {
            std::vector<std::shared_ptr<kov::FormatQuantizer>> ours;
            std::vector<std::shared_ptr<Quantizer>> slots = {kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                                                             kov::makeQuantizer("none")};
            for (const std::string& format : formats) {
                ours.push_back(kov::makeQuantizer(format));
                if (path == Path::ours) slots.push_back(ours.back());
                if (path == Path::oneAtATime) slots.push_back(std::make_shared<OneAtATime>(ours.back()));
                if (path == Path::genericBatches) slots.push_back(std::make_shared<GenericBatches>(ours.back()));
            }
            Call call;
            call.numerator = arrayOf({L, 1}, b, kinds.coefficient);
            call.x = arrayOf({M, N}, x, kinds.signal);
            call.zi = arrayOf({L, N}, zi, kinds.state);
            call.setQuantizers(slots);
            const auto outputs = call.run(2);
            Outcome outcome{complexValues(outputs[0].get()), complexValues(outputs[1].get()), {}, {}};
            for (const auto& q : ours) {
                outcome.statistics.push_back(q->statistics());
                outcome.counters.push_back(q->counter);
            }
            return outcome;
        };
        const Outcome reference = run(Path::oneAtATime);
        for (Path path : {Path::ours, Path::genericBatches}) {
            const Outcome batched = run(path);
            EXPECT_TRUE(sameBits(batched.y, reference.y));
            EXPECT_TRUE(sameBits(batched.zf, reference.zf));
            for (size_t q = 0; q < 3; ++q) {
                EXPECT_TRUE(sameStatistics(batched.statistics[q], reference.statistics[q])) << "quantizer " << q;
            }
            EXPECT_EQ(batched.counters, reference.counters);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllVariants, BatchPath, ::testing::ValuesIn(allVariants),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace

namespace {

// A run of infinite samples makes folds of Inf - Inf, which are NaN: the paths must still agree.
TEST(BatchPath, InfiniteRunsAgree) {
    std::vector<double> x(400, 0.5);
    for (size_t i = 100; i < 140; ++i) x[i] = std::numeric_limits<double>::infinity();
    std::vector<std::vector<double>> results;
    for (bool oneAtATime : {true, false}) {
        Call call;
        call.numerator = doubles({4, 1}, {0.5, 0.25, -0.25, -0.5});
        call.x = doubles({400, 1}, x);
        call.zi = doubles({4, 1}, {0, 0, 0, 0});
        std::vector<std::shared_ptr<Quantizer>> slots = {kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                                                         kov::makeQuantizer("none")};
        for (const char* format : {"fixed:16:15", "fixed:20:15", "fixed:24:15"}) {
            std::shared_ptr<Quantizer> q = kov::makeQuantizer(format);
            slots.push_back(oneAtATime ? std::make_shared<OneAtATime>(q) : q);
        }
        call.setQuantizers(slots);
        results.push_back(kov::realPart(call.run(2)[0].get()));
    }
    EXPECT_EQ(results[0], results[1]);
}

}  // namespace
