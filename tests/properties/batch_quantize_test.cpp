// Property: a quantizer that takes batches gives a batch of doubles exactly what one-by-one quantize
// calls on double-mode numbers give: the same values bit for bit and the same statistics (the
// batched kernel relies on it to stand in for the per-sample kernel).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "host/number.hpp"
#include "properties/property_support.hpp"
#include "runtime/quantizers.hpp"

namespace {

using properties::Random;
using properties::sameDouble;

const char* const roundNames[] = {"floor", "ceil", "fix", "away", "round", "nearest", "halfdown",
                                  "halfzero", "convergent", "halfodd"};
const char* const fixedOverflowNames[] = {"saturate", "wrap", "symmetric", "zero"};
const char* const floatingOverflowNames[] = {"inf", "saturate"};

// Formats of the double-mode fast paths and just past them: fixed/ufixed up to 64 bits, floating
// formats inside the double range; never the error overflow mode, which does not take batches.
std::string randomFormat(Random& random) {
    const std::string round = roundNames[random.uniform(0, 9)];
    if (random.uniform(0, 3) == 0) {
        const int exponent = random.uniform(2, 11);
        return "float:" + std::to_string(exponent + 1 + random.uniform(1, 52)) + ":" + std::to_string(exponent) +
               ":" + round + ":" + floatingOverflowNames[random.uniform(0, 1)];
    }
    const int word = random.uniform(0, 2) == 0 ? random.uniform(50, 64) : random.uniform(1, 64);
    const int fraction = random.uniform(-10, word + 10);
    return std::string(random.uniform(0, 2) == 0 ? "ufixed" : "fixed") + ":" + std::to_string(word) + ":" +
           std::to_string(fraction) + ":" + round + ":" + fixedOverflowNames[random.uniform(0, 3)];
}

// Values around the format's range and grid: its ends and one step beyond, ties, zeros of both
// signs, specials and raw doubles.
double randomValue(Random& random, const kov::FormatQuantizer& quantizer) {
    switch (random.uniform(0, 5)) {
        case 0: return properties::specialDoubles[random.uniform(0, properties::specialDoubleCount - 1)];
        case 1: return random.uniform(0, 1) == 0 ? 0.0 : -0.0;
        case 2: return std::bit_cast<double>(random.bits64());
        case 3: {
            const double end = random.uniform(0, 1) == 0 ? quantizer.rangeMax() : quantizer.rangeMin();
            return end * (1.0 + random.uniform(-2, 2) * 0x1p-52);
        }
        default: {
            const kov::QuantizerFormat& format = quantizer.format();
            const int scale = format.mode == kov::QuantizerMode::floating ? 0 : format.fractionLength;
            const double steps = std::ldexp(1.0, std::min(format.wordLength, 60) + 1);
            return std::ldexp(std::floor(random.real(-steps, steps)) + random.uniform(0, 3) / 4.0, -scale);
        }
    }
}

TEST(BatchQuantizeProperty, BatchesGiveWhatOneByOneCallsGive) {
    Random random(99);
    constexpr int formats = 3000;
    for (int f = 0; f < formats; ++f) {
        const std::string text = randomFormat(random);
        kov::FormatQuantizer single(text);
        kov::FormatQuantizer batched(text);
        ASSERT_TRUE(batched.quantizesBatches()) << text;
        std::vector<double> values(static_cast<size_t>(random.uniform(1, 40)));
        for (double& v : values) v = randomValue(random, single);
        std::vector<double> oneByOne;
        for (double v : values) {
            number n(v, 53, false);
            single.quantize(&n);
            oneByOne.push_back(n.doubleValue());
        }
        std::vector<double> batch = values;
        batched.quantizeBatch(batch.data(), batch.size());
        SCOPED_TRACE(single.text() + ", batch of " + std::to_string(values.size()));
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_TRUE(std::bit_cast<uint64_t>(batch[i]) == std::bit_cast<uint64_t>(oneByOne[i]))
                << "value " << i << " = " << properties::hexText(values[i]) << ": batch "
                << properties::hexText(batch[i]) << ", one by one " << properties::hexText(oneByOne[i]);
        }
        EXPECT_EQ(single.counter, batched.counter);
        EXPECT_TRUE(testing_support::sameStatistics(single.statistics(), batched.statistics()));
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
