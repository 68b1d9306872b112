// The host's recomputation of every intermediate against the plug-in: the last running sum of each
// sample is the plug-in's Y, and the overflow flags of a sample add up to its trace step count.
#include "runtime/intermediates.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/plugin_calls.hpp"

namespace {

using testing_support::Call;
using testing_support::doubles;

// One row of the settings table. The multiplicand, product and sum strings build the plug-in's
// quantizers and are parsed again for the host's recomputation, so both sides round by the same
// text.
struct Setting {
    const char* name;
    int32_t length;
    const char* multiplicand;
    const char* product;
    const char* sum;
    const char* widener;  // a precision-only quantizer
};

// Puts each value on a grid of 2^-fractionBits by scaling up, rounding and scaling back: with 2
// fraction bits, 0.3 becomes 1.2, then 1, then 0.25. The engine is passed by reference, so
// successive calls continue one sequence.
std::vector<double> randomValues(std::mt19937& random, size_t count, double scale, int32_t fractionBits) {
    std::uniform_real_distribution<double> uniform(-scale, scale);
    std::vector<double> values(count);
    for (double& v : values) v = std::ldexp(std::round(std::ldexp(uniform(random), fractionBits)), -fractionBits);
    return values;
}

TEST(Intermediates, LastSumIsTheOutputAndFlagsAreTheStepCounts) {
    const Setting settings[] = {
        {"ExactDefaults", 7, "fixed:17:15", "fixed:33:30", "fixed:40:30", "fixed:16:15"},
        {"NarrowWrappingSum", 8, "fixed:10:8:nearest", "fixed:12:9:convergent", "fixed:8:6:floor:wrap", "none"},
        {"SaturatingEverything", 5, "fixed:6:4:round:saturate", "fixed:6:4", "fixed:6:4", "none"},
        {"DoubleRoundedProducts", 9, "none", "none", "none", "none"},
        {"WideMultiplePrecision", 6, "fixed:70:60", "fixed:90:80:halfodd", "fixed:100:80:fix:wrap", "fixed:120:100"},
        {"FloatingSum", 7, "float:16:5", "half", "single:nearest", "none"},
    };
    // Seeded once outside the loop, so adding or reordering settings changes the inputs of those
    // that follow.
    std::mt19937 random(13);
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        const int32_t length = setting.length, samples = 40;
        const std::vector<double> b = randomValues(random, static_cast<size_t>(length), 1.5, 20);
        const std::vector<double> x = randomValues(random, static_cast<size_t>(samples), 3.0, 40);
        const std::vector<double> zi = randomValues(random, static_cast<size_t>(length), 3.0, 40);

        Call call;
        call.numerator = doubles({length, 1}, b);
        call.x = doubles({samples, 1}, x);
        call.zi = doubles({length, 1}, zi);
        // Slot order matters: the first three only contribute their precision, the last three are
        // applied to multiplicands, products and sums.
        call.setQuantizers({kov::makeQuantizer(setting.widener), kov::makeQuantizer("none"),
                            kov::makeQuantizer("none"), kov::makeQuantizer(setting.multiplicand),
                            kov::makeQuantizer(setting.product), kov::makeQuantizer(setting.sum)});
        const std::vector<kov::Array> traced = call.run(3);
        const std::vector<double> y = kov::realPart(traced[0].get());
        const std::vector<double> stepCounts = kov::realPart(traced[2].get());

        // The working precision starts at 0 and is raised below to the largest of the six
        // quantizers, the one the plug-in computes with. Leaving out the widener could make the
        // host round differently.
        kov::IntermediateFormats formats{kov::parseQuantizerFormat(setting.multiplicand),
                                         kov::parseQuantizerFormat(setting.product),
                                         kov::parseQuantizerFormat(setting.sum), 0};
        for (const auto& q : call.quantizers) {
            formats.workingPrecision = std::max(formats.workingPrecision, q->precision);
        }
        // Starting at sample 3 checks that the trace can begin inside the signal. Even the
        // shortest filter, L = 5, still reads one tap from zi there.
        const int64_t first = 3, last = samples;
        const std::vector<kov::IntermediateStep> steps = kov::traceIntermediates(b, x, zi, formats, first, last);
        // One step per folded pair, plus one for the middle tap of an odd length: 4 steps for L =
        // 7 and also for L = 8. The size is asserted because the indexing below relies on it.
        const size_t perSample = static_cast<size_t>((length + 1) / 2);
        ASSERT_EQ(steps.size(), static_cast<size_t>(last - first) * perSample);
        for (int64_t m = first; m < last; ++m) {
            // One past the last step of sample m: with 4 steps per sample, m = 3 gives 4 and m = 4
            // gives 8.
            const size_t end = static_cast<size_t>(m - first + 1) * perSample;
            const kov::IntermediateStep& lastStep = steps[end - 1];
            ASSERT_EQ(lastStep.sample, m);
            // Comparing bit patterns tells -0 from +0, which == would accept as equal.
            EXPECT_EQ(std::bit_cast<uint64_t>(lastStep.sum.todouble()), std::bit_cast<uint64_t>(y[size_t(m)]))
                << "sample " << m;
            int overflows = 0;
            for (size_t i = end - perSample; i < end; ++i) {
                overflows += steps[i].foldOverflow + steps[i].multiplicandOverflow + steps[i].productOverflow +
                             steps[i].sumOverflow;
            }
            EXPECT_EQ(overflows, stepCounts[size_t(m)]) << "sample " << m;
        }
        // An odd length ends each sample on the unpaired middle tap, an even one on a pair.
        EXPECT_EQ(steps.back().middle, length % 2 != 0);
    }
}

}  // namespace
