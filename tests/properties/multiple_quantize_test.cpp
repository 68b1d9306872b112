// Property: quantizing a multiple-precision number gives what the exact algorithm gives on its
// value, with the statistics of each value's nearest double, for random formats of any width: the
// shortcuts for values the format already holds and for min and max change nothing.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <string>

#include "host/number.hpp"
#include "properties/property_support.hpp"
#include "runtime/error.hpp"
#include "runtime/number_access.hpp"
#include "runtime/quantize/exact.hpp"
#include "runtime/quantizers.hpp"

namespace {

using properties::Random;

using properties::allRounds;
using properties::fixedOverflows;
using properties::floatingOverflows;

// Fixed and ufixed up to 300 bits, floating with up to 200 fraction bits and exponents past a
// double's.
kov::QuantizerFormat randomFormat(Random& random) {
    kov::QuantizerFormat format;
    format.round = allRounds[random.uniform(0, 9)];
    if (random.uniform(0, 2) != 0) {
        format.mode = random.uniform(0, 3) != 0 ? kov::QuantizerMode::fixed : kov::QuantizerMode::ufixed;
        format.wordLength = random.uniform(2, 300);
        format.fractionLength = random.uniform(-20, format.wordLength + 20);
        format.overflow = fixedOverflows[random.uniform(format.mode == kov::QuantizerMode::ufixed ? 1 : 0, 4)];
        if (format.mode == kov::QuantizerMode::ufixed && format.overflow == kov::OverflowMode::symmetric) {
            format.overflow = kov::OverflowMode::saturate;
        }
    } else {
        format.mode = kov::QuantizerMode::floating;
        format.exponentLength = random.uniform(2, 16);
        format.wordLength = format.exponentLength + 1 + random.uniform(1, 200);
        format.overflow = floatingOverflows[random.uniform(0, 2)];
    }
    return format;
}

// code * 2^scale plus a quarter step now and then, at `precision` bits: codes near zero, near
// the range's ends and past them, at the format's own scale or far from it.
void randomValue(Random& random, const kov::QuantizerFormat& format, mpfr_ptr out) {
    const int width = format.mode == kov::QuantizerMode::floating ? format.wordLength - format.exponentLength
                                                                  : format.wordLength;
    const int bits = random.uniform(1, width + 2);
    mpfr_set_ui(out, 0, MPFR_RNDN);
    for (int b = 0; b < bits; b += 32) {
        mpfr_mul_2si(out, out, 32, MPFR_RNDN);
        mpfr_add_ui(out, out, static_cast<unsigned long>(random.bits64() >> 32), MPFR_RNDN);
    }
    mpfr_mul_2si(out, out, -std::max(0, ((bits + 31) / 32) * 32 - bits), MPFR_RNDZ);
    if (random.uniform(0, 3) == 0) mpfr_add_d(out, out, 0.25 * random.uniform(1, 3), MPFR_RNDN);
    long scale = -format.fractionLength;
    if (format.mode == kov::QuantizerMode::floating) {
        const long top = (1L << (format.exponentLength - 1)) - 1;
        scale = random.uniform(static_cast<int>(-top - width - 3), static_cast<int>(top + 3)) - bits;
    }
    scale += random.uniform(0, 5) == 0 ? random.uniform(-40, 40) : 0;
    mpfr_mul_2si(out, out, scale, MPFR_RNDN);
    if (random.uniform(0, 1) == 0) mpfr_neg(out, out, MPFR_RNDN);
}

TEST(MultipleQuantizeProperty, EqualsTheExactAlgorithmWithItsStatistics) {
    Random random(1118);
    int keptExactly = 0;
    for (int f = 0; f < 400; ++f) {
        const kov::QuantizerFormat format = randomFormat(random);
        kov::FormatQuantizer quantizer(format);
        kov::QuantizerStatistics expected;
        int32_t expectedCounter = 0;
        for (int v = 0; v < 30; ++v) {
            const auto precision = static_cast<unsigned long>(random.uniform(54, 400));
            number value(0.0, precision, true);
            randomValue(random, format, kov::mpfrOf(value));
            kov::MpfrValue exact(static_cast<mpfr_prec_t>(precision));
            mpfr_set(exact.value, kov::mpfrOf(value), MPFR_RNDN);
            const double input = mpfr_get_d(exact.value, MPFR_RNDN);
            SCOPED_TRACE(quantizer.text() + " on " + properties::hexText(input) + " at " + std::to_string(precision));
            const unsigned flags = kov::quantizeExact(format, exact.value, exact.value);
            keptExactly += flags == 0 && mpfr_equal_p(exact.value, kov::mpfrOf(value));
            kov::record(expected, expectedCounter, input, flags);
            std::string error;
            try {
                quantizer.quantize(&value);
            } catch (const kov::HostError& e) {
                error = e.what();
            }
            const bool overflowError = (flags & kov::overflowFlags) != 0 && format.overflow == kov::OverflowMode::error;
            EXPECT_EQ(!error.empty(), overflowError) << error;
            if (!overflowError) {
                EXPECT_TRUE(mpfr_equal_p(exact.value, kov::mpfrOf(value)) ||
                            (mpfr_nan_p(exact.value) && mpfr_nan_p(kov::mpfrOf(value))));
                EXPECT_EQ(mpfr_signbit(exact.value) != 0, mpfr_signbit(kov::mpfrOf(value)) != 0);
            }
            EXPECT_EQ(value.precision(), precision);
            EXPECT_EQ(quantizer.counter, expectedCounter);
            EXPECT_TRUE(testing_support::sameStatistics(quantizer.statistics(), expected));
            if (::testing::Test::HasFailure()) return;
        }
    }
    // Many values must be ones the format holds already, or the shortcut goes untested.
    EXPECT_GT(keptExactly, 1000);
}

}  // namespace
