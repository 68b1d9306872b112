// Trace mode: channel 0 sample by sample, its state history and the overflows of each sample.
#include <gtest/gtest.h>

#include "support/plugin_calls.hpp"

namespace {

using namespace testing_support;

// L = 3 on two channels, a 4-bit sum quantizer that saturates on some samples.
Call traceCall(std::vector<std::shared_ptr<Quantizer>> quantizers) {
    Call call;
    call.numerator = doubles({3, 1}, {2, 1, -2});
    call.x = doubles({5, 2}, {1, 3, -4, 0, 2, /* channel 1 */ 9, 9, 9, 9, 9});
    call.zi = doubles({3, 2}, {7, 1, 2, 5, 5, 5});
    call.setQuantizers(std::move(quantizers));
    return call;
}

std::vector<std::shared_ptr<Quantizer>> quantizerSet(const char* sum) {
    return {kov::makeQuantizer("fixed:4:0"), kov::makeQuantizer("none"), kov::makeQuantizer("none"),
            kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer(sum)};
}

TEST(TraceMode, RecordsHistoryAndOverflowsPerSample) {
    Call call = traceCall(quantizerSet("fixed:4:0"));
    const auto outputs = call.run(3);
    // By hand, s = (x[m], x[m-1], x[m-2]) with zi beyond, y = 2 (s0 - s2) + s1, sum saturating at
    // [-8, 7] after each fold, product and accumulation:
    //   m=0: s=(1,1,2):  fold -1, acc -2, then +1 -> -1
    //   m=1: s=(3,1,1):  fold 2, acc 4, +1 -> 5
    //   m=2: s=(-4,3,1): fold -5, acc -10 -> -8 (overflow), +3 -> -5
    //   m=3: s=(0,-4,3): fold -3, acc -6, -4 -> -10 -> -8 (overflow)
    //   m=4: s=(2,0,-4): fold 6, acc 12 -> 7 (overflow), +0 -> 7
    EXPECT_EQ(kov::realPart(outputs[0].get()), (std::vector<double>{-1, 5, -5, -8, 7, 0, 0, 0, 0, 0}));
    EXPECT_EQ(kov::dimensions(outputs[1].get()), (std::vector<int32_t>{3, 6}));
    EXPECT_EQ(kov::realPart(outputs[1].get()),
              (std::vector<double>{7, 1, 2, 1, 1, 1, 3, 3, 1, -4, -4, 3, 0, 0, -4, 2, 2, 0}));
    EXPECT_EQ(kov::dimensions(outputs[2].get()), (std::vector<int32_t>{5, 1}));
    EXPECT_EQ(kov::realPart(outputs[2].get()), (std::vector<double>{0, 0, 1, 1, 1}));
}

TEST(TraceMode, YAndLastStateEqualTheChannelLoopForChannelZero) {
    Call loop = traceCall(quantizerSet("fixed:4:0"));
    Call trace = traceCall(quantizerSet("fixed:4:0"));
    const auto plain = loop.run(2);
    const auto traced = trace.run(3);
    const auto yPlain = kov::realPart(plain[0].get()), yTraced = kov::realPart(traced[0].get());
    EXPECT_EQ(std::vector<double>(yPlain.begin(), yPlain.begin() + 5),
              std::vector<double>(yTraced.begin(), yTraced.begin() + 5));
    const auto zf = kov::realPart(plain[1].get()), history = kov::realPart(traced[1].get());
    EXPECT_EQ(std::vector<double>(zf.begin(), zf.begin() + 3), std::vector<double>(history.end() - 3, history.end()));
}

TEST(TraceMode, QuantizerInTwoSlotsIsCountedOncePerSlot) {
    auto shared = kov::makeQuantizer("fixed:4:0");
    Call call = traceCall({kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                           shared, kov::makeQuantizer("none"), shared});
    const auto outputs = call.run(3);
    // The multiplicand sees the folds -1, 2, -5, -3, 6 and middle taps 1, 1, 3, -4, 0: none
    // overflows, so each sum overflow is counted twice, once through each slot.
    EXPECT_EQ(kov::realPart(outputs[2].get()), (std::vector<double>{0, 0, 2, 2, 2}));
}

TEST(TraceMode, CountsTheTrueRiseAcrossTheCounterWrap) {
    auto quantizers = quantizerSet("fixed:4:0");
    quantizers[5]->counter = INT32_MAX - 1;
    quantizers[4]->counter = INT32_MIN;
    Call call = traceCall(quantizers);
    const auto outputs = call.run(3);
    EXPECT_EQ(kov::realPart(outputs[2].get()), (std::vector<double>{0, 0, 1, 1, 1}));
    EXPECT_EQ(quantizers[5]->counter, INT32_MIN + 1);
}

TEST(TraceMode, PrecisionOnlyQuantizersNeverCount) {
    // Slot 3 is a 4-bit quantizer, but only the three active ones are applied or read.
    auto quantizers = quantizerSet("none");
    Call call = traceCall(quantizers);
    const auto outputs = call.run(3);
    EXPECT_EQ(kov::realPart(outputs[2].get()), std::vector<double>(5, 0.0));
    EXPECT_EQ(quantizers[0]->counter, 0);
}

TEST(TraceMode, ComplexVariantGivesComplexHistory) {
    Call call;
    call.numerator = doubles({2, 1}, {1, -1}, {1, 0});
    call.x = doubles({2, 1}, {1, 2});
    call.zi = doubles({2, 1}, {0, 0});
    call.setQuantizers("none", "none", "none");
    const auto outputs = call.run(3);
    EXPECT_TRUE(ulaHasImaginaryData(outputs[1].get()));
    // y[m] = (1 + i) (x[m] - x[m-1]); the history columns hold (x[j], x[j]).
    EXPECT_EQ(complexValues(outputs[0].get()), (std::vector<Complex>{{1, 1}, {1, 1}}));
    EXPECT_EQ(complexValues(outputs[1].get()), (std::vector<Complex>{0, 0, 1, 1, 2, 2}));
}

}  // namespace
