// Property: a quantizer treats a double-mode number and a multiple-precision number holding the same
// value alike, for random formats that fit in 53 bits and lie inside the double range: the same
// result, the same counter, the same statistics, the same error.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "host/number.hpp"
#include "properties/property_support.hpp"
#include "runtime/error.hpp"
#include "runtime/number_access.hpp"
#include "runtime/quantizers.hpp"

namespace {

using properties::Random;
using properties::sameDouble;

using properties::allRounds;
using properties::fixedOverflows;
using properties::floatingOverflows;

// A format of at most 53 bits whose every value is a double: fixed/ufixed with W <= 53 and
// 2^-1074 <= 2^-F, 2^(W-F) <= 2^1024; floating with E <= 11 and at most 52 fraction bits.
kov::QuantizerFormat randomFormat(Random& random) {
    kov::QuantizerFormat format;
    const int kind = random.uniform(0, 9);
    if (kind < 6) {
        format.mode = kind < 4 ? kov::QuantizerMode::fixed : kov::QuantizerMode::ufixed;
        format.wordLength = random.uniform(1, 53);
        // Mostly fractions near the word length, sometimes anywhere the double range allows.
        format.fractionLength = random.uniform(0, 3) == 0
                                    ? random.uniform(format.wordLength - 1024, 1074)
                                    : random.uniform(-8, format.wordLength + 8);
        format.round = allRounds[random.uniform(0, 9)];
        format.overflow = fixedOverflows[random.uniform(0, 4)];
    } else {
        format.mode = kov::QuantizerMode::floating;
        format.exponentLength = random.uniform(2, 11);
        const int fractionBits = random.uniform(1, 52);
        format.wordLength = format.exponentLength + 1 + fractionBits;
        format.round = allRounds[random.uniform(0, 9)];
        format.overflow = floatingOverflows[random.uniform(0, 2)];
    }
    return format;
}

// Values where this format rounds, ties, underflows and overflows: points of its grid, the grid
// shifted by a quarter or a half step, random doubles at its scale, specials and raw bit patterns.
double randomValue(Random& random, const kov::FormatQuantizer& quantizer) {
    const kov::QuantizerFormat& format = quantizer.format();
    const int kind = random.uniform(0, 9);
    if (kind == 0) return properties::specialDoubles[random.uniform(0, properties::specialDoubleCount - 1)];
    if (kind == 1) return std::bit_cast<double>(random.bits64());
    if (format.mode == kov::QuantizerMode::floating) {
        const int top = (1 << (format.exponentLength - 1)) - 1;
        const int exponent = random.uniform(-top - (format.wordLength - format.exponentLength) - 3, top + 3);
        const double significand = std::ldexp(static_cast<double>(random.bits64() >> 11), -53);
        const double magnitude = std::ldexp(1.0 + significand, exponent);
        return random.uniform(0, 1) == 0 ? magnitude : -magnitude;
    }
    // Codes up to 4 times past each end; offsets of 0, 1/4, 1/2 or 3/4 of a step.
    const double range = std::ldexp(1.0, format.wordLength + 2);
    const double code = std::floor(random.real(-range, range));
    const double offset = random.uniform(0, 3) / 4.0;
    return std::ldexp(code + offset, -format.fractionLength);
}

// The multiple-precision number holds exactly the double `expected`, sign of zero included.
::testing::AssertionResult holdsExactly(const number& n, double expected) {
    const mpfr_srcptr value = kov::mpfrOf(n);
    if (std::isnan(expected)) {
        if (mpfr_nan_p(value)) return ::testing::AssertionSuccess();
    } else if (!mpfr_nan_p(value) && mpfr_cmp_d(value, expected) == 0 &&
               (mpfr_signbit(value) != 0) == std::signbit(expected)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "multiple-precision result " << mpfr_get_d(value, MPFR_RNDN)
                                         << " (nearest double), double-mode result " << expected;
}

std::string quantizeOrError(kov::FormatQuantizer& quantizer, number& value) {
    try {
        quantizer.quantize(&value);
    } catch (const kov::HostError& error) {
        return error.what();
    }
    return "";
}

TEST(NumberModesProperty, DoubleAndMultiplePrecisionNumbersQuantizeAlike) {
    Random random(20261218);
    constexpr int formats = 1500;
    constexpr int valuesPerFormat = 40;
    int overflowsSeen = 0;
    int errorsSeen = 0;
    for (int f = 0; f < formats; ++f) {
        const kov::QuantizerFormat format = randomFormat(random);
        kov::FormatQuantizer inDouble(format);
        kov::FormatQuantizer inMultiple(format);
        ASSERT_LE(inDouble.precision, 53u) << inDouble.text();
        for (int v = 0; v < valuesPerFormat; ++v) {
            const double x = randomValue(random, inDouble);
            // Any precision from 53 bits up holds x and every value of the format exactly.
            const auto precision = static_cast<unsigned long>(random.uniform(53, 300));
            SCOPED_TRACE(inDouble.text() + " on " + properties::hexText(x) + " at " +
                         std::to_string(precision) + " bits");
            number d(x, 53, false);
            number m(x, precision, true);
            ASSERT_FALSE(d.isMultiplePrecision());
            ASSERT_TRUE(m.isMultiplePrecision());
            const std::string doubleError = quantizeOrError(inDouble, d);
            const std::string multipleError = quantizeOrError(inMultiple, m);
            ASSERT_EQ(doubleError, multipleError);
            EXPECT_EQ(inDouble.counter, inMultiple.counter);
            EXPECT_TRUE(testing_support::sameStatistics(inDouble.statistics(), inMultiple.statistics()));
            if (!doubleError.empty()) {
                ++errorsSeen;
                EXPECT_TRUE(sameDouble(d.doubleValue(), x));
                EXPECT_TRUE(holdsExactly(m, x));
                continue;
            }
            EXPECT_TRUE(holdsExactly(m, d.doubleValue()));
            EXPECT_EQ(m.precision(), precision);
            if (::testing::Test::HasFailure()) return;
        }
        overflowsSeen += static_cast<int>(inDouble.statistics().overflows);
    }
    // The random values must reach the interesting cases, or the property says little.
    EXPECT_GT(overflowsSeen, formats);
    EXPECT_GT(errorsSeen, formats / 20);
}

}  // namespace
