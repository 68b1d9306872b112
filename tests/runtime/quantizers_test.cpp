// The quantizer library on values: every mode, rounding mode and overflow mode, exact, in both
// number modes; counters and statistics; overflow errors; the double fast path against the exact path.
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mpfr.h>

#include "host/number.hpp"
#include "runtime/error.hpp"
#include "runtime/number_access.hpp"
#include "runtime/quantize/exact.hpp"
#include "runtime/quantize/scalar.hpp"
#include "runtime/quantizers.hpp"
#include "support/statistics.hpp"

namespace kov {
namespace {

// Runs the quantizer on tables of hand-worked values, on random values and against MPFR and native
// float conversion. Most tests build a FormatQuantizer from a format text, hand it a number in
// double or multiple-precision form, and let `quantize` overwrite that number in place. `holds`
// then compares the result exactly, and the quantizer's statistics and public counter are checked
// next to it. Both accumulate from call to call, so a test that expects the effect of one call
// needs a quantizer that has not been used yet. Expected values are built as exact MPFR sums or
// scalings, so they do not depend on the code under test.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Expected effect of one quantize call, one letter each: '+' positive overflow, '-' negative
// overflow, 'n' NaN overflow, 'u' underflow, 'i' inexact.
void expectOneCall(const FormatQuantizer& quantizer, std::string_view effect) {
    // Letters may come in any order and a missing letter counts as zero. For "+i" the expected
    // numbers are one positive overflow, one overflow in total, one inexact result and zero for
    // the rest.
    const auto count = [&](char letter) { return static_cast<uint64_t>(std::count(effect.begin(), effect.end(), letter)); };
    const QuantizerStatistics& s = quantizer.statistics();
    // Holds only for a quantizer that has seen a single value since it was made or reset, so
    // callers build a new one for each call they check.
    EXPECT_EQ(s.operations, 1u);
    // NaN has no sign, so it raises the total without raising the positive or the negative count.
    // The total is therefore the sum of three letters, not two.
    EXPECT_EQ(s.overflows, count('+') + count('-') + count('n'));
    EXPECT_EQ(s.positiveOverflows, count('+'));
    EXPECT_EQ(s.negativeOverflows, count('-'));
    EXPECT_EQ(s.underflows, count('u'));
    EXPECT_EQ(s.inexact, count('i'));
    // The counter is signed. The cast turns a negative value into a huge unsigned one, which
    // cannot match the 0 or 1 expected here.
    EXPECT_EQ(static_cast<uint64_t>(quantizer.counter), s.overflows);
}

// Hexadecimal floating output shows each bit of the significand, so two doubles one ulp apart
// print differently in a failure message. The longest finite double takes about 24 characters,
// well within the buffer.
std::string hexOf(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", value);
    return text;
}

// MPFR allocates the text, so it is copied into the string first and then released with
// mpfr_free_str, the function that matches MPFR's own allocator.
std::string hexOf(mpfr_srcptr value) {
    char* text = nullptr;
    mpfr_asprintf(&text, "%Ra", value);
    std::string result(text);
    mpfr_free_str(text);
    return result;
}

// Chooses the printer by the form the number is in at this moment, so a failure message shows the
// stored value without first converting it to a double.
std::string hexOf(const number& value) {
    return value.isMultiplePrecision() ? hexOf(mpfrOf(value)) : hexOf(value.doubleValue());
}

// Exactly the same value, signed zeros told apart, any NaN equal to any NaN.
bool holds(const number& value, double expected) {
    if (!value.isMultiplePrecision()) {
        // NaN is settled first because its sign and payload bits may differ. All other values are
        // compared by bit pattern, which separates 0.0 from -0.0 where == would call them equal.
        const double got = value.doubleValue();
        return (std::isnan(got) && std::isnan(expected)) ||
               std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(expected);
    }
    mpfr_srcptr got = mpfrOf(value);
    // This has to come before the comparison below: mpfr_cmp_d returns 0 when an operand is NaN,
    // which would read as equality. If one side is NaN, the result is true only when the other is
    // NaN too.
    if (mpfr_nan_p(got) || std::isnan(expected)) return mpfr_nan_p(got) && std::isnan(expected);
    // MPFR compares +0 and -0 as equal, so the sign bit is checked separately. The comparison
    // itself is exact: the multiple-precision value is not rounded to a double first.
    return mpfr_cmp_d(got, expected) == 0 && (mpfr_signbit(got) != 0) == std::signbit(expected);
}

// For expectations that a double may not hold. It reads the MPFR value directly, so the tests call
// it with numbers made in multiple-precision form. The two precisions may differ, since
// mpfr_equal_p compares values and not widths.
bool holds(const number& value, mpfr_srcptr expected) {
    mpfr_srcptr got = mpfrOf(value);
    if (mpfr_nan_p(got) || mpfr_nan_p(expected)) return mpfr_nan_p(got) && mpfr_nan_p(expected);
    return mpfr_equal_p(got, expected) && mpfr_signbit(got) == mpfr_signbit(expected);
}

// Owns one MPFR variable for the length of a scope. Copying is deleted because a copied mpfr_t
// would share its limbs with the original, and both destructors would then free them. A new
// variable holds NaN until something is stored in it.
struct Mpfr {
    explicit Mpfr(mpfr_prec_t precision) { mpfr_init2(value, precision); }
    ~Mpfr() { mpfr_clear(value); }
    Mpfr(const Mpfr&) = delete;
    Mpfr& operator=(const Mpfr&) = delete;
    mpfr_t value;
};

// A sum of terms c * 2^e, held exactly.
struct Term {
    long coefficient;
    // The tables use exponents such as 3000000000 and -3000000000, so `long` has to be 64 bits
    // wide here.
    long exponent;
};

// Adds the terms one after the other; {{1, 9}, {-1, -70}} gives 2^9 - 2^-70, which needs 79 bits.
// An empty list leaves +0. The caller picks a target precision wide enough for each partial sum,
// not just for the final one.
void setSum(Mpfr& target, std::initializer_list<Term> terms) {
    // A variable fresh from mpfr_init2 is NaN, and NaN plus anything stays NaN, so the sum has to
    // start from an explicit zero.
    mpfr_set_zero(target.value, 1);
    // 64 bits hold any `long` coefficient, and scaling by a power of two changes only the
    // exponent, so each term is exact before it is added.
    Mpfr term(64);
    for (const Term& t : terms) {
        mpfr_set_si_2exp(term.value, t.coefficient, t.exponent, MPFR_RNDN);
        // mpfr_add returns 0 only when its result is exact. A table row that does not fit the
        // chosen precision therefore fails here instead of quietly testing a rounded value. ASSERT
        // leaves this helper only; the calling test goes on.
        ASSERT_EQ(mpfr_add(target.value, target.value, term.value, MPFR_RNDN), 0) << "inexact sum";
    }
}

// Indexed by the `multiple` loop variable of the tests: 0 for a plain double, 1 for a number
// forced into multiple precision.
const char* const modeNames[] = {"double mode", "multiple-precision mode"};

// ---------------------------------------------------------------------------------------------
// Every rounding mode, on exact ties, negative ties and values off the ties, in fixed and
// floating formats, in both number modes.

// Scaled values s and what each rounding mode makes of them.
constexpr double scaledInputs[] = {2.5, -2.5, 1.5, -1.5, 2.25, -2.25, 2.75, -2.75, 3, -3, 0.25, -0.25, 0.5, -0.5};
struct RoundingRow {
    RoundMode mode;
    // Entry i is the result for scaledInputs[i]. An int has no negative zero, so the test works
    // out the sign of a zero result itself.
    int rounded[std::size(scaledInputs)];
};
// The modes named after halves differ only on ties. For 2.5 and 1.5, convergent picks the even
// neighbour (2 and 2) and halfodd the odd one (3 and 1). For 2.5 and -2.5, nearest goes upward (3
// and -2), halfdown downward (2 and -3), round away from zero (3 and -3) and halfzero toward it (2
// and -2). The order of the rows matters beyond this table: crossedRows lists its results and its
// overflow letters in the same order.
const RoundingRow roundingRows[] = {
    {RoundMode::floor, {2, -3, 1, -2, 2, -3, 2, -3, 3, -3, 0, -1, 0, -1}},
    {RoundMode::ceil, {3, -2, 2, -1, 3, -2, 3, -2, 3, -3, 1, 0, 1, 0}},
    {RoundMode::fix, {2, -2, 1, -1, 2, -2, 2, -2, 3, -3, 0, 0, 0, 0}},
    {RoundMode::away, {3, -3, 2, -2, 3, -3, 3, -3, 3, -3, 1, -1, 1, -1}},
    {RoundMode::round, {3, -3, 2, -2, 2, -2, 3, -3, 3, -3, 0, 0, 1, -1}},
    {RoundMode::nearest, {3, -2, 2, -1, 2, -2, 3, -3, 3, -3, 0, 0, 1, 0}},
    {RoundMode::halfdown, {2, -3, 1, -2, 2, -2, 3, -3, 3, -3, 0, 0, 0, -1}},
    {RoundMode::halfzero, {2, -2, 1, -1, 2, -2, 3, -3, 3, -3, 0, 0, 0, 0}},
    {RoundMode::convergent, {2, -2, 2, -2, 2, -2, 3, -3, 3, -3, 0, 0, 0, 0}},
    {RoundMode::halfodd, {3, -3, 1, -1, 2, -2, 3, -3, 3, -3, 0, 0, 1, -1}},
};

// A format and where the scaled values sit in it: fixed formats hold s * 2^-F; floating formats
// hold (2^t + s) * 2^q, a significand of binade t + q rounded at its last bit.
struct RoundingFormat {
    const char* prefix;  // the text up to the rounding mode
    bool floating;
    long shift;           // -F, or q
    long fractionBits;    // t of a floating format
    bool positiveOnly;    // ufixed
};
// The scaled value 2.5 becomes 2.5 * 2^-1 = 1.25 in "fixed:8:1". In "half" it becomes (2^10 + 2.5)
// * 2^-5 = 32.078125, which lies in the binade from 32 to 64 where neighbouring values are 2^-5
// apart. Either way it sits halfway between two values of the format. Rows such as
// "fixed:16:-1100" and "float:40:32" put the values outside the double range, so they run in
// multiple precision only.
const RoundingFormat roundingFormats[] = {
    {"fixed:8:1", false, -1, 0, false},
    {"fixed:8:-2", false, 2, 0, false},
    {"fixed:4:6", false, -6, 0, false},
    {"ufixed:8:3", false, -3, 0, true},
    {"fixed:62:60", false, -60, 0, false},
    {"fixed:63:60", false, -60, 0, false},
    {"fixed:80:70", false, -70, 0, false},
    {"ufixed:70:-5", false, 5, 0, true},
    {"fixed:16:1000", false, -1000, 0, false},
    {"fixed:16:1050", false, -1050, 0, false},
    {"fixed:16:-1100", false, 1100, 0, false},
    {"half", true, -5, 10, false},
    {"single", true, -23, 23, false},
    {"double", true, -52, 52, false},
    {"float:12:3", true, -8, 8, false},
    {"float:30:13", true, -16, 16, false},
    {"float:100:15", true, -80, 84, false},
    {"float:40:32", true, -2000000000, 7, false},
};

// Turns a scaled value into the real input or the real expected result for a format. The target
// needs enough bits for 2^t plus a quarter; the 200 used by the caller cover the widest row, where
// t is 84.
void setScaled(Mpfr& target, const RoundingFormat& format, double scaled) {
    if (!format.floating) {
        mpfr_set_d(target.value, scaled, MPFR_RNDN);
        mpfr_mul_2si(target.value, target.value, format.shift, MPFR_RNDN);
        return;
    }
    // The magnitude is built first and the sign applied at the end. Adding a negative value to 2^t
    // would drop below the binade, where the spacing is half as wide, and the tie would no longer
    // be a tie.
    mpfr_set_d(target.value, std::fabs(scaled), MPFR_RNDN);
    Mpfr offset(64);
    mpfr_set_ui_2exp(offset.value, 1, format.fractionBits, MPFR_RNDN);
    mpfr_add(target.value, target.value, offset.value, MPFR_RNDN);
    mpfr_mul_2si(target.value, target.value, format.shift, MPFR_RNDN);
    // Tests the sign bit and not `scaled < 0`, so -0.0 gives -(2^t) * 2^q. The caller relies on
    // this for negative inputs whose offset rounds to zero.
    if (std::signbit(scaled)) mpfr_neg(target.value, target.value, MPFR_RNDN);
}

// Each format is crossed with each rounding mode and each scaled value. The expected result is the
// table's integer put back through setScaled, so one table serves fixed and floating formats of
// any scale. The overflow mode is left out of the text because the rounded values stay within
// range.
TEST(QuantizerRoundingTest, EveryRoundingModeOnTiesAndNonTies) {
    for (const RoundingFormat& format : roundingFormats) {
        for (const RoundingRow& row : roundingRows) {
            const std::string text = std::string(format.prefix) + ":" + std::string(roundModeName(row.mode));
            for (size_t i = 0; i < std::size(scaledInputs); ++i) {
                const double s = scaledInputs[i];
                // An unsigned format has no negative codes, so a negative input could overflow,
                // and the table describes rounding only.
                if (format.positiveOnly && s < 0) continue;
                const int r = row.rounded[i];
                SCOPED_TRACE(text + " on scaled value " + std::to_string(s));
                Mpfr input(200);
                Mpfr expected(200);
                setScaled(input, format, s);
                // A floating result keeps the sign of its input; a fixed zero is +0.
                if (format.floating) {
                    // A result of 0 for a negative input has to become -0.0 here. With ceil, -0.25
                    // rounds to 0, and the expected value is -(2^t + 0) * 2^q; a plain 0 would
                    // give the positive value instead.
                    setScaled(expected, format, s < 0 ? -std::fabs(r) : std::fabs(r));
                } else {
                    setScaled(expected, format, r);
                    if (r == 0) mpfr_set_zero(expected.value, 1);
                }
                // The input lies on the grid of the format exactly when its scaled value is an
                // integer, so 3 and -3 are exact and the other inputs are flagged inexact.
                std::string effect = s != std::trunc(s) ? "i" : "";
                // Underflow means that a nonzero input became zero. This cannot happen in the
                // floating rows, where the result is at least 2^t quanta in magnitude.
                if (!format.floating && r == 0 && s != 0) effect += 'u';

                // The same expectation in double mode, wherever input and result are doubles.
                const double inputDouble = mpfr_get_d(input.value, MPFR_RNDN);
                const double expectedDouble = mpfr_get_d(expected.value, MPFR_RNDN);
                // A value counts as a double only if converting it and comparing back finds no
                // difference. For "double" with s = 2.5, the input 2^52 + 2.5 needs 54 significant
                // bits, so double mode is skipped; with s = 3 it fits and is tested.
                const bool doubles = mpfr_cmp_d(input.value, inputDouble) == 0 &&
                                     mpfr_cmp_d(expected.value, expectedDouble) == 0;
                if (doubles) {
                    SCOPED_TRACE("double mode");
                    FormatQuantizer quantizer(text);
                    // The arguments are the value, its precision in bits and whether to force
                    // multiple-precision form. With false the number stays a plain double.
                    number value(inputDouble, 53, false);
                    quantizer.quantize(&value);
                    EXPECT_TRUE(holds(value, expectedDouble)) << hexOf(value) << " != " << hexOf(expectedDouble);
                    expectOneCall(quantizer, effect);
                }
                {
                    SCOPED_TRACE("multiple-precision mode");
                    // A second quantizer is needed because the one for double mode, if it ran, has
                    // already counted a call, and expectOneCall insists on exactly one.
                    FormatQuantizer quantizer(text);
                    // 200 bits hold input and result exactly, so rounding seen here comes from the
                    // format and not from the precision of the number.
                    number value = makeMultipleNumber(input.value, 200);
                    quantizer.quantize(&value);
                    EXPECT_TRUE(holds(value, expected.value)) << hexOf(value) << " != " << hexOf(expected.value);
                    expectOneCall(quantizer, effect);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Hand-chosen values at the edges of each overflow mode, run in double mode and in
// multiple-precision mode (forced, 53 bits) with the same expectations.

struct ValueCase {
    const char* format;
    double input;
    // The sign of a zero matters, because `holds` tells 0.0 from -0.0. Fixed formats give +0 even
    // for the input -0.0, while floating formats keep the sign.
    double expected;
    // In the letters of expectOneCall; an empty string means an exact result with nothing flagged.
    const char* effect;
};

// Range is judged after rounding: under floor 3.75 becomes code 7 and fits "fixed:4:1", under
// convergent it becomes 8 and overflows. Inexact refers to the rounding step alone, so 4
// saturating to 3.5 is "+" without "i", because 4 is itself a multiple of 0.5. Wrapping 7.75 goes:
// scaled 15.5, floor 15, minus 16 is -1, value -0.5, flagged "+i". In "half", 65520 is "+i" since
// it is rounded up to 2^16 first, while 65536 needs no rounding and is just "+".
const ValueCase valueCases[] = {
    // fixed:4:1 holds k/2, k in [-8, 7]: [-4, 3.5].
    {"fixed:4:1", 3.5, 3.5, ""},
    {"fixed:4:1", 3.75, 3.5, "i"},
    {"fixed:4:1", 4, 3.5, "+"},
    {"fixed:4:1", 100, 3.5, "+"},
    {"fixed:4:1", 1e300, 3.5, "+"},
    {"fixed:4:1", DBL_MAX, 3.5, "+"},
    {"fixed:4:1", -4, -4, ""},
    {"fixed:4:1", -4.25, -4, "-i"},
    {"fixed:4:1", -4.5, -4, "-"},
    {"fixed:4:1", nan, 0.0, "n"},
    {"fixed:4:1", inf, 3.5, "+"},
    {"fixed:4:1", -inf, -4, "-"},
    {"fixed:4:1", -0.0, 0.0, ""},
    {"fixed:4:1", 0.2, 0.0, "ui"},
    {"fixed:4:1", -0.2, -0.5, "i"},
    {"fixed:4:1", 0x1p-1074, 0.0, "ui"},
    {"fixed:4:1", -0x1p-1074, -0.5, "i"},
    {"fixed:4:1:ceil", -0.2, 0.0, "ui"},
    {"fixed:4:1:ceil", -0x1p-1074, 0.0, "ui"},
    {"fixed:4:1:ceil", 0x1p-1074, 0.5, "i"},
    {"fixed:4:1:ceil", 3.6, 3.5, "+i"},
    {"fixed:4:1:convergent", 3.75, 3.5, "+i"},
    {"fixed:4:1:convergent", -4.25, -4, "i"},
    {"fixed:4:1:round", -4.25, -4, "-i"},
    // wrap: k modulo 16 into [-8, 7], across several periods.
    {"fixed:4:1:floor:wrap", 4, -4, "+"},
    {"fixed:4:1:floor:wrap", 5.5, -2.5, "+"},
    {"fixed:4:1:floor:wrap", -4.5, 3.5, "-"},
    {"fixed:4:1:floor:wrap", 8, 0.0, "+"},
    {"fixed:4:1:floor:wrap", -8, 0.0, "-"},
    {"fixed:4:1:floor:wrap", 100, -4, "+"},
    {"fixed:4:1:floor:wrap", 37.5, -2.5, "+"},
    {"fixed:4:1:floor:wrap", -37.5, 2.5, "-"},
    {"fixed:4:1:floor:wrap", 7.75, -0.5, "+i"},
    {"fixed:4:1:floor:wrap", 3.75, 3.5, "i"},
    {"fixed:4:1:floor:wrap", 1e300, 0.0, "+"},
    {"fixed:4:1:floor:wrap", -1e300, 0.0, "-"},
    {"fixed:4:1:floor:wrap", DBL_MAX, 0.0, "+"},
    {"fixed:4:1:floor:wrap", inf, 3.5, "+"},
    {"fixed:4:1:floor:wrap", -inf, -4, "-"},
    {"fixed:4:1:floor:wrap", nan, 0.0, "n"},
    {"fixed:62:0:floor:wrap", 0x1.0000000000001p63, 2048, "+"},
    {"fixed:62:0:floor:wrap", -0x1.0000000000001p63, -2048, "-"},
    {"fixed:62:0:floor:wrap", 0x1.0000000000001p62, 1024, "+"},
    {"fixed:62:0:floor:wrap", 0x1.fffffffffffffp62, -1024, "+"},
    {"fixed:62:0:floor:wrap", 0x1p61, -0x1p61, "+"},
    {"fixed:62:0:floor:wrap", -0x1p61, -0x1p61, ""},
    {"fixed:62:0:floor:wrap", 0x1p62, 0.0, "+"},
    {"fixed:62:0:floor:wrap", 0x1p70 + 0x1p30, 0x1p30, "+"},
    {"fixed:62:0", 0x1p61, 0x1p61, "+"},  // 2^61 - 1 rounds to 2^61 as a double
    {"ufixed:62:0:floor:wrap", 0x1p62, 0.0, "+"},
    {"ufixed:62:0:floor:wrap", 0x1.0000000000001p62, 1024, "+"},
    {"ufixed:62:0:floor:wrap", -1, 0x1p62, "-"},  // 2^62 - 1, rounded
    // symmetric: [-3.5, 3.5]; the code -8 is a negative overflow.
    {"fixed:4:1:floor:symmetric", -4, -3.5, "-"},
    {"fixed:4:1:floor:symmetric", -3.5, -3.5, ""},
    {"fixed:4:1:floor:symmetric", -3.75, -3.5, "-i"},
    {"fixed:4:1:floor:symmetric", -inf, -3.5, "-"},
    {"fixed:4:1:floor:symmetric", 4, 3.5, "+"},
    {"fixed:4:1:floor:symmetric", inf, 3.5, "+"},
    {"fixed:4:1:floor:symmetric", nan, 0.0, "n"},
    {"fixed:1:0:floor:symmetric", -1, 0.0, "-"},
    {"fixed:1:0:floor:symmetric", -0.5, 0.0, "-i"},
    {"fixed:1:0:floor:symmetric", 0.5, 0.0, "ui"},
    // zero: an overflowing value becomes 0; Inf still goes to the end of the range.
    {"fixed:4:1:floor:zero", 4, 0.0, "+"},
    {"fixed:4:1:floor:zero", -4.5, 0.0, "-"},
    {"fixed:4:1:floor:zero", -4.25, 0.0, "-i"},
    {"fixed:4:1:floor:zero", inf, 3.5, "+"},
    {"fixed:4:1:floor:zero", -inf, -4, "-"},
    {"fixed:4:1:floor:zero", nan, 0.0, "n"},
    {"fixed:4:1:floor:zero", 3.75, 3.5, "i"},
    // ufixed:4:2 holds k/4, k in [0, 15].
    {"ufixed:4:2", -0.1, 0.0, "-i"},
    {"ufixed:4:2", 4, 3.75, "+"},
    {"ufixed:4:2", 3.8, 3.75, "i"},
    {"ufixed:4:2", -inf, 0.0, "-"},
    {"ufixed:4:2", inf, 3.75, "+"},
    {"ufixed:4:2", nan, 0.0, "n"},
    {"ufixed:4:2", 0.1, 0.0, "ui"},
    {"ufixed:4:2", -0.0, 0.0, ""},
    {"ufixed:4:2:round", -0.1, 0.0, "ui"},
    {"ufixed:4:2:floor:wrap", 4, 0.0, "+"},
    {"ufixed:4:2:floor:wrap", -0.25, 3.75, "-"},
    {"ufixed:4:2:floor:wrap", -0.1, 3.75, "-i"},
    {"ufixed:4:2:floor:wrap", 5, 1, "+"},
    {"ufixed:4:2:floor:wrap", 9.5, 1.5, "+"},
    {"ufixed:4:2:floor:wrap", -inf, 0.0, "-"},
    {"ufixed:4:2:floor:symmetric", -1, 0.0, "-"},
    {"ufixed:4:2:floor:symmetric", 4, 3.75, "+"},
    {"ufixed:4:2:floor:zero", 4, 0.0, "+"},
    {"ufixed:4:2:floor:zero", -1, 0.0, "-"},
    // Negative fraction length: k * 4, k in [-8, 7].
    {"fixed:4:-2", 29, 28, "i"},
    {"fixed:4:-2", 32, 28, "+"},
    {"fixed:4:-2", -32, -32, ""},
    {"fixed:4:-2", -33, -32, "-i"},
    {"fixed:4:-2", 3, 0.0, "ui"},
    {"fixed:4:-2:floor:wrap", 32, -32, "+"},
    {"fixed:4:-2:floor:wrap", -36, 28, "-"},
    // Fraction length above the word length: k / 32, k in [-4, 3].
    {"fixed:3:5", 0.1, 0.09375, "i"},
    {"fixed:3:5", 0.125, 0.09375, "+"},
    {"fixed:3:5", -0.125, -0.125, ""},
    {"fixed:3:5", -0.13, -0.125, "-i"},
    // One-bit words.
    {"fixed:1:0", 0.5, 0.0, "ui"},
    {"fixed:1:0", 1, 0.0, "+"},
    {"fixed:1:0", -1, -1, ""},
    {"fixed:1:0", -2, -1, "-"},
    {"ufixed:1:0", 1, 1, ""},
    {"ufixed:1:0", 2, 1, "+"},
    {"ufixed:1:0", 1.5, 1, "i"},
    {"ufixed:1:0", -0.5, 0.0, "-i"},
    {"ufixed:1:0:floor:wrap", 2, 0.0, "+"},
    {"ufixed:1:0:floor:wrap", 3, 1, "+"},
    {"ufixed:1:0:floor:wrap", -1, 1, "-"},
    // Scalings at the ends of the double exponent range, on the fast path and beyond it.
    {"fixed:16:1000", 0x1p-1000, 0x1p-1000, ""},
    {"fixed:16:1000", 0x1p-1010, 0.0, "ui"},
    {"fixed:16:1000", 0x1p-985, 0x1.fffcp-986, "+"},
    {"fixed:16:1000:ceil", 0x1p-1074, 0x1p-1000, "i"},
    {"fixed:16:1022:floor:wrap", 0x1p-1007, -0x1p-1007, "+"},
    {"fixed:16:-1022", 0x1p1023, 0x1p1023, ""},
    {"fixed:16:-1022", DBL_MAX, 0x1.8p1023, "i"},
    {"fixed:16:1030", 0x3p-1030, 0x3p-1030, ""},
    {"fixed:16:1030", 0x1p-1074, 0.0, "ui"},
    {"fixed:16:1030:ceil", 0x1p-1074, 0x1p-1030, "i"},
    {"fixed:16:1030", 1, 0x1.fffcp-1016, "+"},
    {"fixed:16:1080:fix", 0x1p-1074, 0x1p-1074, ""},
    {"fixed:16:-1100", 0x1p1023, 0.0, "ui"},
    {"fixed:16:2000000000", 0.0, 0.0, ""},
    {"fixed:16:-2000000000", 5.0, 0.0, "ui"},
    {"fixed:16:-2000000000:fix", -5.0, 0.0, "ui"},
    // Word lengths beyond the fast path.
    {"fixed:80:70", 1000, 512, "+"},  // (2^79 - 1) * 2^-70 rounds to 512
    {"fixed:80:70", 0x3p-70, 0x3p-70, ""},
    {"fixed:80:70", 0x1p-71, 0.0, "ui"},
    {"fixed:80:70:floor:wrap", 512, -512, "+"},
    {"fixed:80:70:floor:wrap", 1536, -512, "+"},
    {"fixed:80:70:floor:wrap", -512, -512, ""},
    {"ufixed:70:-5", -1, 0.0, "-i"},
    {"ufixed:70:-5:floor:wrap", 0x1p80, 0.0, "+"},
    {"ufixed:70:-5:floor:wrap", 0x1p80 + 0x1p30, 0x1p30, "+"},
    // half: max 65504, smallest normal 2^-14, smallest subnormal 2^-24.
    {"half", 65504, 65504, ""},
    {"half", 65519, 65504, "i"},
    {"half", 65520, inf, "+i"},
    {"half", -65520, -inf, "-i"},
    {"half", 65536, inf, "+"},
    {"half", 1e6, inf, "+i"},
    {"half", 0x1p-24, 0x1p-24, ""},
    {"half", 0x1p-25, 0.0, "ui"},
    {"half", -0x1p-25, -0.0, "ui"},
    {"half", 0x1.8p-25, 0x1p-24, "i"},
    {"half", 0x1.8p-24, 0x1p-23, "i"},
    {"half", 0x1p-1074, 0.0, "ui"},
    {"half", -0x1p-1074, -0.0, "ui"},
    {"half", 0.0, 0.0, ""},
    {"half", -0.0, -0.0, ""},
    {"half", inf, inf, ""},
    {"half", -inf, -inf, ""},
    {"half", nan, nan, ""},
    {"half", 1 + 0x1p-9, 1 + 0x1p-9, ""},
    {"half", 1 + 0x1p-12, 1, "i"},
    {"half", 1 + 2.5 * 0x1p-10, 1 + 0x1p-9, "i"},
    {"half", 1 + 3.5 * 0x1p-10, 1 + 4 * 0x1p-10, "i"},
    {"half", 2 - 0x1p-12, 2, "i"},
    {"half", 0x1.ff8p-15, 0x1.ff8p-15, ""},  // the largest subnormal
    {"half", 0x1.ffcp-15, 0x1p-14, "i"},     // a tie that rounds up into the normal range
    {"half:floor", 70000, inf, "+i"},        // every rounding mode overflows above the range
    {"half:floor", 65535, 65504, "i"},
    {"half:floor", -65535, -inf, "-i"},
    {"half:fix", 65535, 65504, "i"},
    {"half:fix", 1e6, inf, "+i"},
    {"half:ceil", 0x1p-1074, 0x1p-24, "i"},
    {"half:ceil", -0x1p-1074, -0.0, "ui"},
    {"half:floor:saturate", 70000, 65504, "+i"},
    {"half:floor:saturate", -65535, -65504, "-i"},
    {"half:convergent:saturate", 65520, 65504, "+i"},
    {"half:convergent:saturate", inf, inf, ""},
    {"half:convergent:saturate", -inf, -inf, ""},
    {"half:convergent:saturate", DBL_MAX, 65504, "+i"},
    // float:12:3: t = 8, bias 3, max 15.96875, smallest subnormal 2^-10.
    {"float:12:3", 15.96875, 15.96875, ""},
    {"float:12:3", 16, inf, "+"},
    {"float:12:3", 0x1p-10, 0x1p-10, ""},
    {"float:12:3", 0x1p-11, 0.0, "ui"},
    {"float:12:3", 0x1.8p-11, 0x1p-10, "i"},
    {"float:12:3", 0.2, 205 * 0x1p-10, "i"},
    // float:4:2: values 0.5 (subnormal), 1, 1.5, 2, 3.
    {"float:4:2", 3, 3, ""},
    {"float:4:2", 3.5, inf, "+i"},
    {"float:4:2", 2.5, 2, "i"},
    {"float:4:2", 0.25, 0.0, "ui"},
    {"float:4:2", 0.75, 1, "i"},
    {"float:4:2:halfodd", 2.5, 3, "i"},
    {"float:4:2:halfodd", 0.25, 0.5, "i"},
    // single and double: IEEE rounding, overflow and subnormals.
    {"single", FLT_MAX, FLT_MAX, ""},
    {"single", FLT_MAX + 0x1p103, inf, "+i"},
    {"single", FLT_MAX + 0x1p102, FLT_MAX, "i"},
    {"single", -(FLT_MAX + 0x1p103), -inf, "-i"},
    {"single", 0x1p-149, 0x1p-149, ""},
    {"single", 0x1p-150, 0.0, "ui"},
    {"single", 0x1.8p-150, 0x1p-149, "i"},
    {"single", 1.0 / 3, 0x1.555556p-2, "i"},
    {"double", DBL_MAX, DBL_MAX, ""},
    {"double", 0x1p-1074, 0x1p-1074, ""},
    {"double", 1.0 / 3, 1.0 / 3, ""},
    {"double", -0.0, -0.0, ""},
    // Floating formats beyond the fast path.
    {"float:100:15", 1.0 / 3, 1.0 / 3, ""},
    {"float:100:15", DBL_MAX, DBL_MAX, ""},
    {"float:100:15", -0x1p-1074, -0x1p-1074, ""},
    {"float:40:32", 1.0 / 3, 0x1.56p-2, "i"},
    {"float:40:32", 0x1p-1074, 0x1p-1074, ""},
    {"float:30:13", 0x1p-1074, 0x1p-1074, ""},
    {"float:30:13", 1 + 0x1p-17, 1, "i"},
    {"float:30:13:ceil", 1 + 0x1p-40, 1 + 0x1p-16, "i"},
    // none: the value unchanged.
    {"none", 1.0 / 3, 1.0 / 3, ""},
    {"none", -0.0, -0.0, ""},
    {"none", nan, nan, ""},
    {"none", -inf, -inf, ""},
};

// The input is a 53-bit value in both forms, so one expected result and one set of flags must
// serve both. A difference between the two modes shows as a failure in one of the two traces.
TEST(QuantizerValueTest, HandChosenValuesInBothNumberModes) {
    for (const ValueCase& c : valueCases) {
        for (int multiple = 0; multiple < 2; ++multiple) {
            SCOPED_TRACE(std::string(c.format) + " on " + hexOf(c.input) + " in " + modeNames[multiple]);
            FormatQuantizer quantizer(c.format);
            number value(c.input, 53, multiple != 0);
            quantizer.quantize(&value);
            EXPECT_TRUE(holds(value, c.expected)) << hexOf(value) << " != " << hexOf(c.expected);
            // The result is written back into the same number, which must keep the precision and
            // the form it had before the call.
            EXPECT_EQ(value.precision(), 53u);
            EXPECT_EQ(value.isMultiplePrecision(), multiple != 0);
            expectOneCall(quantizer, c.effect);
        }
    }
}

// Formats whose values lie outside the double range: exact in multiple-precision mode, rounded as
// a double rounds in double mode.
TEST(QuantizerValueTest, ValuesOutsideTheDoubleRangeRoundAsDoublesInDoubleMode) {
    // Both results come from the same exact value. 1e308 with ceil and a quantum of 2^1030 gives
    // 2^1030, which is infinity as a double. 32767 * 2^-1080 is about 511.98 times the smallest
    // subnormal, so it rounds to 512 of them, 2^-1065. 32767 * 2^-1090 lies just below half of the
    // smallest subnormal and becomes 0.
    const struct {
        const char* format;
        double input;
        double doubleResult;
        Term multipleResult;
    } cases[] = {
        {"fixed:16:-1030:ceil", 1e308, inf, {1, 1030}},
        {"fixed:16:-1030", -1e308, -inf, {-1, 1030}},
        {"fixed:16:1080", 1, 0x1p-1065, {32767, -1080}},
        {"fixed:16:1090:ceil", 0x1p-1074, 0.0, {32767, -1090}},
        {"float:30:13", DBL_MAX, inf, {1, 1024}},  // rounds to 2^1024 in 17 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " on " + hexOf(c.input));
        // One quantizer handles both forms of the input, so its statistics cover two calls; this
        // test checks values only.
        FormatQuantizer quantizer(c.format);
        number inDouble(c.input, 53, false);
        quantizer.quantize(&inDouble);
        EXPECT_TRUE(holds(inDouble, c.doubleResult)) << hexOf(inDouble);
        number inMultiple(c.input, 53, true);
        quantizer.quantize(&inMultiple);
        Mpfr expected(64);
        setSum(expected, {c.multipleResult});
        EXPECT_TRUE(holds(inMultiple, expected.value)) << hexOf(inMultiple);
    }
}

// ---------------------------------------------------------------------------------------------
// Multiple-precision values that no double holds: wide formats, huge and tiny exponents.

struct WideCase {
    const char* format;
    // Precision in bits of the number given to the quantizer. It has to hold the input exactly,
    // and it also limits the result, which can be rounded a second time to fit.
    unsigned long precision;
    // An initializer_list only refers to its terms. They live as long as the table that was
    // initialized with them, so a row must not be used after that table is gone.
    std::initializer_list<Term> input;
    std::initializer_list<Term> expected;  // empty: +Inf or -Inf by the sign of the input
    const char* effect;
};

TEST(QuantizerValueTest, WideMultiplePrecisionValues) {
    // In "fixed:80:70", the input 1 + 3 * 2^-71 is code 2^70 + 1.5. Convergent goes to the even
    // 2^70 + 2, which is 1 + 2^-69, while floor and halfodd both give the odd 2^70 + 1. Wrap has
    // to keep low bits far below a huge leading bit: in "fixed:16:15" the period is 2, so 2^200 +
    // 2^-15 wraps to 2^-15, and 2^200 + 1 lands on 1, one step past the top, and becomes -1.
    const WideCase cases[] = {
        {"fixed:80:70:convergent", 100, {{1, 0}, {3, -71}}, {{1, 0}, {1, -69}}, "i"},
        {"fixed:80:70:floor", 100, {{1, 0}, {3, -71}}, {{1, 0}, {1, -70}}, "i"},
        {"fixed:80:70:halfodd", 100, {{1, 0}, {3, -71}}, {{1, 0}, {1, -70}}, "i"},
        {"fixed:80:70", 100, {{1000, 0}}, {{1, 9}, {-1, -70}}, "+"},
        {"fixed:80:70", 100, {{-1000, 0}}, {{-1, 9}}, "-"},
        {"fixed:80:70:floor:wrap", 100, {{1, 10}, {1, -70}}, {{1, -70}}, "+"},
        {"fixed:80:70:floor:wrap", 100, {{1, 9}, {1, -70}}, {{-1, 9}, {1, -70}}, "+"},
        {"fixed:80:70:floor:symmetric", 100, {{-1, 9}}, {{-1, 9}, {1, -70}}, "-"},
        {"fixed:80:70", 60, {{1000, 0}}, {{1, 9}}, "+"},  // 60 bits cannot hold 2^9 - 2^-70
        {"ufixed:100:-20:floor:wrap", 200, {{1, 140}, {5, 20}}, {{5, 20}}, "+"},
        {"fixed:16:15:floor:wrap", 250, {{1, 200}, {1, -15}}, {{1, -15}}, "+"},
        {"fixed:16:15:floor:wrap", 250, {{1, 200}, {1, 0}}, {{-1, 0}}, "+"},
        {"fixed:16:15:floor:wrap", 250, {{1, 200}, {1, 1}}, {}, "+"},
        {"fixed:16:15:floor:wrap", 250, {{-1, 200}, {-3, -16}}, {{-2, -15}}, "-i"},
        {"fixed:16:15", 250, {{1, 200}, {1, -20}}, {{32767, -15}}, "+i"},
        {"fixed:16:15", 250, {{-1, 200}}, {{-1, 0}}, "-"},
        {"fixed:16:2000000000", 53, {{1, 0}}, {{32767, -2000000000}}, "+"},
        {"fixed:16:2000000000:floor:wrap", 53, {{1, 0}}, {}, "+"},
        {"fixed:16:-2000000000", 53, {{1, 0}}, {}, "ui"},
        {"fixed:16:-2000000000:ceil", 53, {{1, 0}}, {{1, 2000000000}}, "i"},
        {"fixed:8:0", 53, {{1, -3000000000}}, {}, "ui"},
        {"fixed:8:0:ceil", 53, {{1, -3000000000}}, {{1, 0}}, "i"},
        {"fixed:8:0:floor", 53, {{-1, -3000000000}}, {{-1, 0}}, "i"},
        {"fixed:8:0:floor:wrap", 53, {{1, 3000000000}}, {}, "+"},
        {"float:100:15", 100, {{1, 16384}}, {}, "+"},
        {"float:100:15:saturate", 100, {{1, 16384}}, {{1, 16384}, {-1, 16383 - 84}}, "+"},
        {"float:100:15:saturate", 100, {{-1, 16384}}, {{-1, 16384}, {1, 16383 - 84}}, "-"},
        {"float:100:15", 100, {{1, -16467}}, {}, "ui"},
        {"float:100:15", 100, {{3, -16468}}, {{1, -16466}}, "i"},
        {"float:100:15", 100, {{-1, -16500}}, {}, "ui"},
        {"float:100:15", 100, {{1, 0}, {1, -85}}, {{1, 0}}, "i"},
        {"float:100:15:halfodd", 100, {{1, 0}, {1, -85}}, {{1, 0}, {1, -84}}, "i"},
        {"float:100:15", 100, {{1, 16384}, {-1, 16383 - 85}}, {}, "+i"},
        {"float:100:15:floor", 100, {{1, 16384}, {-1, 16383 - 85}}, {{1, 16384}, {-1, 16383 - 84}}, "i"},
        {"float:40:32", 53, {{1, 2147483648}}, {}, "+"},
        {"float:40:32", 53, {{3, 2147483646}}, {{3, 2147483646}}, ""},
        {"float:40:32", 53, {{1, -2147483653}}, {{1, -2147483653}}, ""},
        {"float:40:32", 53, {{1, -2147483654}}, {}, "ui"},
        {"double", 200, {{1, 0}, {1, -53}}, {{1, 0}}, "i"},
        {"double", 200, {{1, 0}, {1, -53}, {1, -100}}, {{1, 0}, {1, -52}}, "i"},
        {"double", 200, {{1, -1075}}, {}, "ui"},
        {"double", 200, {{3, -1076}}, {{1, -1074}}, "i"},
        {"double", 200, {{1, 1024}}, {}, "+"},
        {"single", 200, {{1, 0}, {1, -24}}, {{1, 0}}, "i"},
        {"none", 200, {{1, 0}, {1, -150}}, {{1, 0}, {1, -150}}, ""},
    };
    for (const WideCase& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " at " + std::to_string(c.precision) + " bits");
        Mpfr input(static_cast<mpfr_prec_t>(c.precision));
        setSum(input, c.input);
        // 300 bits are more than any expected sum in the table needs, so the expectation is exact
        // even where the number itself is narrower.
        Mpfr expected(300);
        // Taken from the input because an empty expected list carries no sign of its own. It
        // decides between +Inf and -Inf and between +0 and -0.
        const bool negative = mpfr_signbit(input.value) != 0;
        if (c.expected.size() != 0) {
            setSum(expected, c.expected);
        } else if (std::string_view(c.effect).find_first_of("+-") != std::string_view::npos) {
            // An empty list together with an overflow letter stands for infinity. Wrap rows land
            // here too when their result is zero, and the check further down replaces the infinity
            // with +0, so that check has to stay after this branch.
            mpfr_set_inf(expected.value, negative ? -1 : 1);
        } else {
            // An empty sum where the result is zero: +0 in fixed, signed in floating formats.
            const bool floating = std::string_view(c.format).substr(0, 5) != "fixed" &&
                                  std::string_view(c.format).substr(0, 6) != "ufixed";
            // A negative input too small for a floating format gives -0: -2^-16500 in
            // "float:100:15" is such a row.
            mpfr_set_zero(expected.value, floating && negative ? -1 : 1);
        }
        // A fixed wrap of a multiple of 2^W is +0, not Inf.
        if (c.expected.size() == 0 && std::string_view(c.format).find("wrap") != std::string_view::npos) {
            mpfr_set_zero(expected.value, 1);
        }
        FormatQuantizer quantizer(c.format);
        number value = makeMultipleNumber(input.value, c.precision);
        quantizer.quantize(&value);
        EXPECT_TRUE(holds(value, expected.value)) << hexOf(value) << " != " << hexOf(expected.value);
        // The result must not be widened to fit the format. At 60 bits the largest "fixed:80:70"
        // value, 2^9 - 2^-70, is therefore stored as 2^9.
        EXPECT_EQ(value.precision(), c.precision);
        expectOneCall(quantizer, c.effect);
    }
}

// ---------------------------------------------------------------------------------------------
// Every rounding mode crossed with every overflow mode, on ties that round across an end of the
// range: whether a value overflows depends on the rounding mode, what it becomes on the overflow
// mode.

struct CrossedRow {
    const char* prefix;  // format up to the rounding mode; the overflow mode follows it
    const char* overflow;
    double input;
    // In error mode the entry for an overflowing value is the input itself, since the number is
    // left alone when the error is raised.
    double results[10];  // by rounding mode, in the order of roundingRows
    const char* overflows;  // by rounding mode: 'o' where the rounded value lies outside the range
};

// Take 3.75, code 7.5, under ceil: it rounds to 8, outside [-8, 7]. Saturate and symmetric give
// 3.5, wrap turns 8 into -8 and so -4, zero gives 0, and error leaves 3.75. Under floor the code
// is 7 and all five modes give 3.5. With -4.25 and symmetric all ten modes overflow, because
// rounding gives -8 or -9 and the lowest allowed code is -7.
const CrossedRow crossedRows[] = {
    // fixed:4:1, codes [-8, 7]: 3.75 is code 7.5, -4.25 is code -8.5.
    //                      floor ceil  fix  away round near hdown hzero conv hodd
    {"fixed:4:1", "saturate", 3.75, {3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5}, ".o.ooo..o."},
    {"fixed:4:1", "wrap", 3.75, {3.5, -4, 3.5, -4, -4, -4, 3.5, 3.5, -4, 3.5}, ".o.ooo..o."},
    {"fixed:4:1", "symmetric", 3.75, {3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5}, ".o.ooo..o."},
    {"fixed:4:1", "zero", 3.75, {3.5, 0, 3.5, 0, 0, 0, 3.5, 3.5, 0, 3.5}, ".o.ooo..o."},
    {"fixed:4:1", "error", 3.75, {3.5, 3.75, 3.5, 3.75, 3.75, 3.75, 3.5, 3.5, 3.75, 3.5}, ".o.ooo..o."},
    {"fixed:4:1", "saturate", -4.25, {-4, -4, -4, -4, -4, -4, -4, -4, -4, -4}, "o..oo.o..o"},
    {"fixed:4:1", "wrap", -4.25, {3.5, -4, -4, 3.5, 3.5, -4, 3.5, -4, -4, 3.5}, "o..oo.o..o"},
    {"fixed:4:1", "symmetric", -4.25, {-3.5, -3.5, -3.5, -3.5, -3.5, -3.5, -3.5, -3.5, -3.5, -3.5}, "oooooooooo"},
    {"fixed:4:1", "zero", -4.25, {0, -4, -4, 0, 0, -4, 0, -4, -4, 0}, "o..oo.o..o"},
    {"fixed:4:1", "error", -4.25, {-4.25, -4, -4, -4.25, -4.25, -4, -4.25, -4, -4, -4.25}, "o..oo.o..o"},
    // ufixed:3:0, codes [0, 7]: 7.5 and -0.5 are ties at both ends.
    {"ufixed:3:0", "saturate", 7.5, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, ".o.ooo..o."},
    {"ufixed:3:0", "wrap", 7.5, {7, 0, 7, 0, 0, 0, 7, 7, 0, 7}, ".o.ooo..o."},
    {"ufixed:3:0", "symmetric", 7.5, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, ".o.ooo..o."},
    {"ufixed:3:0", "zero", 7.5, {7, 0, 7, 0, 0, 0, 7, 7, 0, 7}, ".o.ooo..o."},
    {"ufixed:3:0", "saturate", -0.5, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "o..oo.o..o"},
    {"ufixed:3:0", "wrap", -0.5, {7, 0, 0, 7, 7, 0, 7, 0, 0, 7}, "o..oo.o..o"},
    {"ufixed:3:0", "zero", -0.5, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "o..oo.o..o"},
    {"ufixed:3:0", "error", -0.5, {-0.5, 0, 0, -0.5, -0.5, 0, -0.5, 0, 0, -0.5}, "o..oo.o..o"},
    // half: 65520 lies halfway between the largest finite 65504 (odd significand) and 2^16.
    {"half", "inf", 65520, {65504, inf, 65504, inf, inf, inf, 65504, 65504, inf, 65504}, ".o.ooo..o."},
    {"half", "saturate", 65520,
     {65504, 65504, 65504, 65504, 65504, 65504, 65504, 65504, 65504, 65504}, ".o.ooo..o."},
    {"half", "error", 65520,
     {65504, 65520, 65504, 65520, 65520, 65520, 65504, 65504, 65520, 65504}, ".o.ooo..o."},
    {"half", "inf", -65520,
     {-inf, -65504, -65504, -inf, -inf, -65504, -inf, -65504, -inf, -65504}, "o..oo.o.o."},
    {"half", "saturate", -65520,
     {-65504, -65504, -65504, -65504, -65504, -65504, -65504, -65504, -65504, -65504}, "o..oo.o.o."},
};

// For one prefix and input, the overflow pattern comes from the rounding mode; the overflow mode
// then decides the stored value and whether an error is raised. Each combination runs in both
// number modes.
TEST(QuantizerCrossedModesTest, EveryRoundingModeWithEveryOverflowMode) {
    for (const CrossedRow& row : crossedRows) {
        for (size_t m = 0; m < std::size(roundingRows); ++m) {
            const std::string text = std::string(row.prefix) + ":" +
                                     std::string(roundModeName(roundingRows[m].mode)) + ":" + row.overflow;
            // The string needs one character for each row of roundingRows; '.' marks a rounded
            // value that stays in range.
            const bool overflows = row.overflows[m] == 'o';
            const bool raises = overflows && std::string_view(row.overflow) == "error";
            // The inputs in this table are ties, so rounding always changes them and 'i' is always
            // expected. The sign of the overflow is the sign of the input.
            std::string effect = overflows ? (row.input > 0 ? "+i" : "-i") : "i";
            // A fixed value rounded to an in-range zero lost everything: an underflow.
            if (!overflows && row.results[m] == 0 && std::string_view(row.prefix) != "half") effect += 'u';
            for (int multiple = 0; multiple < 2; ++multiple) {
                SCOPED_TRACE(text + " on " + hexOf(row.input) + " in " + modeNames[multiple]);
                FormatQuantizer quantizer(text);
                number value(row.input, 53, multiple != 0);
                bool raised = false;
                // The checks come after the catch, so they also run when an error was raised. The
                // call must have been counted, and the number must still hold its input.
                try {
                    quantizer.quantize(&value);
                } catch (const HostError&) {
                    raised = true;
                }
                // Compared in both directions: a missing error fails, and so does an error from a
                // rounding mode that keeps the value in range.
                EXPECT_EQ(raised, raises);
                EXPECT_TRUE(holds(value, row.results[m])) << hexOf(value) << " != " << hexOf(row.results[m]);
                expectOneCall(quantizer, effect);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Overflow in error mode: counted, the number unchanged, the exact message.

TEST(QuantizerErrorTest, OverflowInErrorModeRaisesAndLeavesTheNumber) {
    // The message shows the value as given, before rounding, and the ends of the format's range.
    // The ends are printed as doubles: the top of "fixed:80:70" is 2^9 - 2^-70 and appears as 512,
    // and the top of "fixed:63:0" is 2^62 - 1 and appears as 4611686018427387904. A NaN prints as
    // "nan" whatever its sign.
    const struct {
        const char* format;
        double input;
        const char* effect;
        const char* message;
    } cases[] = {
        {"fixed:4:1:floor:error", 4, "+",
         "Overflow in quantizer fixed:4:1:floor:error: value 4 is outside [-4, 3.5]."},
        {"fixed:4:1:floor:error", -4.25, "-i",
         "Overflow in quantizer fixed:4:1:floor:error: value -4.25 is outside [-4, 3.5]."},
        {"fixed:4:1:floor:error", nan, "n",
         "Overflow in quantizer fixed:4:1:floor:error: value nan is outside [-4, 3.5]."},
        {"fixed:4:1:floor:error", -nan, "n",
         "Overflow in quantizer fixed:4:1:floor:error: value nan is outside [-4, 3.5]."},
        {"fixed:4:1:floor:error", inf, "+",
         "Overflow in quantizer fixed:4:1:floor:error: value inf is outside [-4, 3.5]."},
        {"fixed:4:1:floor:error", -inf, "-",
         "Overflow in quantizer fixed:4:1:floor:error: value -inf is outside [-4, 3.5]."},
        {"fixed:4:1:ceil:error", 3.6, "+i",
         "Overflow in quantizer fixed:4:1:ceil:error: value 3.6 is outside [-4, 3.5]."},
        {"ufixed:8:-10:floor:error", 1e6, "+i",
         "Overflow in quantizer ufixed:8:-10:floor:error: value 1e+06 is outside [0, 261120]."},
        {"ufixed:8:-10:floor:error", -0.5, "-i",
         "Overflow in quantizer ufixed:8:-10:floor:error: value -0.5 is outside [0, 261120]."},
        {"fixed:16:15:round:error", 1, "+",
         "Overflow in quantizer fixed:16:15:round:error: value 1 is outside [-1, 0.999969482421875]."},
        {"fixed:80:70:floor:error", 1000, "+",
         "Overflow in quantizer fixed:80:70:floor:error: value 1000 is outside [-512, 512]."},
        {"half:convergent:error", 65520, "+i",
         "Overflow in quantizer half:convergent:error: value 65520 is outside [-65504, 65504]."},
        {"half:floor:error", -1e300, "-i",
         "Overflow in quantizer half:floor:error: value -1e+300 is outside [-65504, 65504]."},
        {"single:convergent:error", 1e39, "+i",
         "Overflow in quantizer single:convergent:error: value 1e+39 is outside "
         "[-3.4028234663852886e+38, 3.4028234663852886e+38]."},
        {"fixed:63:0:floor:error", 1e19, "+",
         "Overflow in quantizer fixed:63:0:floor:error: value 1e+19 is outside "
         "[-4611686018427387904, 4611686018427387904]."},
    };
    for (const auto& c : cases) {
        for (int multiple = 0; multiple < 2; ++multiple) {
            SCOPED_TRACE(std::string(c.format) + " on " + hexOf(c.input) + " in " + modeNames[multiple]);
            FormatQuantizer quantizer(c.format);
            number value(c.input, 53, multiple != 0);
            // Stays in place when nothing is thrown, so a missing error shows up as a message
            // mismatch and needs no separate flag.
            std::string message = "(no error)";
            try {
                quantizer.quantize(&value);
            } catch (const HostError& error) {
                message = error.what();
            }
            EXPECT_EQ(message, c.message);
            // The number must still hold the original input, even where rounding took place before
            // the overflow was found, as with -4.25.
            EXPECT_TRUE(holds(value, c.input)) << hexOf(value);
            expectOneCall(quantizer, c.effect);
        }
    }
}

// Error mode must still round. 3.25 in "fixed:4:1" is code 6.5, which floor takes to 6, giving
// 3.0; in "half" it is representable and stays 3.25. Rounding alone, without overflow, must
// neither raise nor count.
TEST(QuantizerErrorTest, ValuesInsideTheRangePassErrorMode) {
    const struct {
        const char* format;
        double expected;
    } cases[] = {{"fixed:4:1:floor:error", 3.0}, {"half:floor:error", 3.25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        FormatQuantizer quantizer(c.format);
        number value(3.25, 53, false);
        quantizer.quantize(&value);
        EXPECT_TRUE(holds(value, c.expected)) << hexOf(value);
        EXPECT_EQ(quantizer.counter, 0);
        EXPECT_EQ(quantizer.statistics().overflows, 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// Counting and statistics.

TEST(QuantizerStatisticsTest, SequenceOfValues) {
    // Both modes have to reach the same totals, since the statistics describe the values and not
    // the form they are stored in.
    for (int multiple = 0; multiple < 2; ++multiple) {
        SCOPED_TRACE(modeNames[multiple]);
        FormatQuantizer quantizer("fixed:4:1:floor:wrap");
        // `seen` tells whether min and max stand for real inputs yet. It is false on a new
        // quantizer and again after a reset.
        EXPECT_FALSE(quantizer.statistics().seen);
        // One quantizer takes the whole list, so the totals accumulate. Under floor 0.2 becomes 0
        // and counts as underflow and inexact, while -0.2 becomes -0.5 and is only inexact. 4 and
        // 8 overflow upward, -4.5 and -Inf downward, and NaN is an overflow without a direction.
        for (double x : {1.0, 0.2, -0.2, 4.0, -4.5, nan, 2.0, -inf, 8.0, 0.0}) {
            number value(x, 53, multiple != 0);
            quantizer.quantize(&value);
        }
        const QuantizerStatistics& s = quantizer.statistics();
        EXPECT_EQ(s.operations, 10u);
        EXPECT_EQ(s.overflows, 5u);  // 4, -4.5, NaN, -Inf, 8
        // Two positive and two negative overflows add up to four; the fifth in the total is the
        // NaN.
        EXPECT_EQ(s.positiveOverflows, 2u);
        EXPECT_EQ(s.negativeOverflows, 2u);
        EXPECT_EQ(s.underflows, 1u);  // 0.2; 8 wraps to zero but is an overflow only
        EXPECT_EQ(s.inexact, 2u);     // 0.2, -0.2
        EXPECT_TRUE(s.seen);
        // Min and max follow the inputs, not the results: -Inf is recorded although the stored
        // result is -4, and 8 although it wraps to 0. NaN takes no part.
        EXPECT_EQ(s.min, -inf);
        EXPECT_EQ(s.max, 8.0);
        EXPECT_EQ(quantizer.counter, 5);

        // One call has to clear both the statistics and the public counter.
        quantizer.reset();
        const QuantizerStatistics& cleared = quantizer.statistics();
        EXPECT_EQ(quantizer.counter, 0);
        EXPECT_EQ(cleared.operations, 0u);
        EXPECT_EQ(cleared.overflows, 0u);
        EXPECT_EQ(cleared.positiveOverflows, 0u);
        EXPECT_EQ(cleared.negativeOverflows, 0u);
        EXPECT_EQ(cleared.underflows, 0u);
        EXPECT_EQ(cleared.inexact, 0u);
        EXPECT_FALSE(cleared.seen);

        // The first value after a reset has to become both min and max. If an old end survived,
        // min would still be -Inf or max would still be 8.
        number after(-3.0, 53, multiple != 0);
        quantizer.quantize(&after);
        EXPECT_EQ(quantizer.statistics().min, -3.0);
        EXPECT_EQ(quantizer.statistics().max, -3.0);
        EXPECT_EQ(quantizer.statistics().operations, 1u);
    }
}

// 1 + 2^-60 is nearer to 1 than to the next double, so it is recorded as 1.0. 2^5000 is beyond the
// largest double and is recorded as +Inf, although the input itself is finite.
TEST(QuantizerStatisticsTest, MinAndMaxOfMultiplePrecisionInputsAreTheNearestDoubles) {
    FormatQuantizer quantizer("fixed:8:0");
    Mpfr input(200);
    setSum(input, {{1, 0}, {1, -60}});
    number value = makeMultipleNumber(input.value, 200);
    quantizer.quantize(&value);
    setSum(input, {{1, 5000}});
    number huge = makeMultipleNumber(input.value, 200);
    quantizer.quantize(&huge);
    EXPECT_EQ(quantizer.statistics().min, 1.0);
    EXPECT_EQ(quantizer.statistics().max, inf);
}

// Floating formats can represent NaN and the infinities, so these pass through as ordinary values:
// three operations and no overflow. The infinities still set min and max, and the NaN that comes
// first must not disturb them.
TEST(QuantizerStatisticsTest, NaNAndInfPassFloatingFormatsUncounted) {
    FormatQuantizer quantizer("half");
    for (double x : {nan, inf, -inf}) {
        number value(x, 53, false);
        quantizer.quantize(&value);
        EXPECT_TRUE(holds(value, x));
    }
    EXPECT_EQ(quantizer.statistics().operations, 3u);
    EXPECT_EQ(quantizer.statistics().overflows, 0u);
    EXPECT_EQ(quantizer.counter, 0);
    EXPECT_EQ(quantizer.statistics().min, -inf);
    EXPECT_EQ(quantizer.statistics().max, inf);
}

TEST(QuantizerStatisticsTest, CounterWrapsModulo2To32) {
    const struct {
        // Written straight into the public counter before the call. The boundary could not be
        // reached in reasonable time by counting up to it.
        int32_t start;
        int32_t after;
    } cases[] = {
        {INT32_MAX, INT32_MIN},
        {-1, 0},
        {INT32_MIN, INT32_MIN + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        FormatQuantizer quantizer("fixed:4:1");
        quantizer.counter = c.start;
        // 100 is far above the top of "fixed:4:1", 3.5, so this call overflows once and moves the
        // counter by one.
        number value(100.0, 53, false);
        quantizer.quantize(&value);
        EXPECT_EQ(quantizer.counter, c.after);
        // A value inside the range must leave the counter exactly where the overflow put it.
        number inRange(1.0, 53, false);
        quantizer.quantize(&inRange);
        EXPECT_EQ(quantizer.counter, c.after);
        quantizer.reset();
        EXPECT_EQ(quantizer.counter, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// The double fast path against the exact path on random values and formats: the same results and
// the same statistics.

double randomDouble(std::mt19937_64& random, int lowExponent, int highExponent) {
    std::uniform_int_distribution<int> exponentOf(std::max(lowExponent, -1080), std::min(highExponent, 1024));
    std::uniform_int_distribution<int> bitsOf(1, 53);
    // The first draw exceeds 40 in 13 of 53 cases and then asks for a full 53-bit significand.
    // Otherwise a second draw gives 1 to 6 bits; such short values often fall exactly on a grid
    // point or halfway between two.
    const int bits = bitsOf(random) > 40 ? 53 : bitsOf(random) % 6 + 1;  // short ones make ties
    // The shift leaves `bits` random bits and the OR sets the highest of them, so the significand
    // has exactly that length. With 3 bits it lies between 4 and 7.
    uint64_t significand = (random() >> (64 - bits)) | (uint64_t{1} << (bits - 1));
    // Dividing by 2^bits puts the magnitude in [2^(e-1), 2^e) for the drawn exponent e:
    // significand 5 with 3 bits and e = 2 gives 2.5. For the lowest exponents ldexp rounds into
    // the subnormals or to zero.
    double value = std::ldexp(static_cast<double>(significand), exponentOf(random) - bits);
    if (std::isnan(value)) value = 0;
    return (random() & 1) != 0 ? -value : value;
}

// A quarter of the draws are special values that random exponents would rarely or never produce:
// NaN, both infinities, both zeros, the largest double and the negative subnormal nearest zero.
double specialOrRandom(std::mt19937_64& random, int low, int high) {
    switch (random() % 16) {
        case 0: return nan;
        case 1: return (random() & 1) != 0 ? inf : -inf;
        case 2: return (random() & 1) != 0 ? 0.0 : -0.0;
        case 3: return (random() & 1) != 0 ? DBL_MAX : -0x1p-1074;
        default: return randomDouble(random, low, high);
    }
}

// Gives the same 300 inputs to two quantizers of one format, one fed plain doubles and the other
// 53-bit multiple-precision numbers. Results and error texts are compared after each value, the
// accumulated statistics at the end.
void compareOnRandomValues(const QuantizerFormat& format, std::mt19937_64& random, int low, int high) {
    FormatQuantizer fast(format);
    FormatQuantizer exact(format);
    for (int i = 0; i < 300; ++i) {
        const double x = specialOrRandom(random, low, high);
        SCOPED_TRACE(fast.text() + " on " + hexOf(x));
        number inDouble(x, 53, false);
        number inMultiple(x, 53, true);
        // Both strings stay empty when nothing is thrown, so one comparison covers a missing
        // error, an extra error and a different text.
        std::string fastError;
        std::string exactError;
        try {
            fast.quantize(&inDouble);
        } catch (const HostError& error) {
            fastError = error.what();
        }
        try {
            exact.quantize(&inMultiple);
        } catch (const HostError& error) {
            exactError = error.what();
        }
        // ASSERT leaves this function only. Callers have to check HasFatalFailure themselves, or
        // they would carry on with the next format.
        ASSERT_EQ(fastError, exactError);
        // The multiple-precision result may lie beyond the double range or between subnormals.
        // Rounding it to the nearest double gives what double mode is expected to store.
        const double exactResult = mpfr_get_d(mpfrOf(inMultiple), MPFR_RNDN);
        ASSERT_TRUE(holds(inDouble, exactResult)) << hexOf(inDouble) << " != " << hexOf(exactResult);
    }
    SCOPED_TRACE(fast.text());
    // Compared once, after the loop, so this covers the counts and the min and max of the whole
    // sequence, special values included.
    EXPECT_TRUE(testing_support::sameStatistics(fast.statistics(), exact.statistics()));
    EXPECT_EQ(fast.counter, exact.counter);
}

constexpr RoundMode everyRoundMode[] = {RoundMode::floor,    RoundMode::ceil,     RoundMode::fix,
                                        RoundMode::away,     RoundMode::round,    RoundMode::nearest,
                                        RoundMode::halfdown, RoundMode::halfzero, RoundMode::convergent,
                                        RoundMode::halfodd};

// Wide values next to the running min and max (their binades, their leading bits, the doubles
// they round to, the ends themselves), in a format that leaves them as they are and in one that
// quantizes them: min and max are those of the nearest doubles, as if each value were converted.
TEST(QuantizerStatisticsTest, MinAndMaxOfWideValuesNextToTheEnds) {
    // A fixed seed makes each run draw the same sequence, so a failing index can be reproduced.
    std::mt19937_64 random(2026);
    for (const char* text : {"none", "fixed:140:100", "float:130:15"}) {
        SCOPED_TRACE(text);
        FormatQuantizer quantizer(text);
        // Starting from the opposite infinities lets the first value replace both ends.
        double min = inf, max = -inf;
        Mpfr x(120);
        for (int i = 0; i < 4000; ++i) {
            // Near an end half of the time, else near a random double of the first binades.
            const bool nearEnd = i > 0 && random() % 2 == 0;
            // `nearEnd` is false for the first value, so the starting infinities are never used as
            // a base; later the ends are finite doubles.
            const double base = nearEnd ? (random() % 2 == 0 ? min : max) : randomDouble(random, -3, 3);
            // Exact, since 120 bits are more than the 53 of a double. Whatever lies below the last
            // bit of a double comes from the offset added next.
            mpfr_set_d(x.value, base, MPFR_RNDN);
            // Up to a few ulps of a double away, in steps far below one, or nothing.
            const long offset = static_cast<long>(random() % 7) - 3;
            // One draw in three adds nothing and presents the base itself; the others shift the
            // offset by 50 to 69 places below the value's exponent.
            const long step = random() % 3 == 0 ? 0 : -static_cast<long>(50 + random() % 20);
            // Zero has no exponent, so mpfr_get_exp must not be asked for one.
            if (base != 0 && step != 0) {
                Mpfr delta(64);
                // MPFR takes the significand in [1/2, 1), so the last bit of a double is worth
                // 2^(exp - 53). Offset 1 at step -54 is half of that, a tie between two doubles,
                // and at step -69 it is 2^-16 of it.
                mpfr_set_si_2exp(delta.value, offset, mpfr_get_exp(x.value) + step, MPFR_RNDN);
                mpfr_add(x.value, x.value, delta.value, MPFR_RNDN);
            }
            if (random() % 4 == 0) mpfr_neg(x.value, x.value, MPFR_RNDN);
            // Adding 0.0 turns a negative zero into +0, so the reference ends do not depend on the
            // sign of a zero.
            const double nearest = mpfr_get_d(x.value, MPFR_RNDN) + 0.0;
            min = std::min(min, nearest);
            max = std::max(max, nearest);
            number value = makeMultipleNumber(x.value, 120);
            quantizer.quantize(&value);
            // Checked after each value, because a wrong end could be covered up later by a more
            // extreme input. The index identifies the draw that failed.
            ASSERT_EQ(quantizer.statistics().min, min) << i;
            ASSERT_EQ(quantizer.statistics().max, max) << i;
        }
    }
}

// Multiple-precision values at the edges of a format: the largest and smallest codes and one step
// beyond, the quantum and the bit below it at each limb boundary of the significand, the
// subnormal edge of floating formats, ties. Each gives the value and statistics of the exact
// algorithm, and is left as it is (nothing flagged) exactly when `kept`.
struct EdgeCase {
    const char* format;
    mpfr_prec_t precision;
    std::initializer_list<Term> value;
    // True when the input is already a value of the format, so that quantizing neither changes it
    // nor sets a flag.
    bool kept;
};
// The rows come in near pairs on the two sides of a limit. In "fixed:160:150" the largest code is
// 2^159 - 1, so 2^9 - 2^-150 is kept and 2^9 is not. 2^-150 is code 1 and is kept; 2^-151 is half
// a code and is not. The precision belongs to the case, since it decides where the quantum falls
// within the limbs.
const EdgeCase edgeCases[] = {
    {"fixed:160:150", 160, {{1, 9}, {-1, -150}}, true},   // largest code
    {"fixed:160:150", 160, {{1, 9}}, false},               // one step above it
    {"fixed:160:150", 160, {{-1, 9}}, true},               // smallest code
    {"fixed:160:150", 160, {{-1, 9}, {-1, -150}}, false},  // one step below it
    {"fixed:160:150", 160, {{1, -150}}, true},
    {"fixed:160:150", 160, {{1, -151}}, false},
    {"fixed:160:150", 160, {{3, -151}}, false},
    {"fixed:160:150", 160, {{-1, -152}}, false},
    {"fixed:160:150", 200, {{1, -1}, {1, -150}}, true},
    {"fixed:160:150", 200, {{1, -1}, {-1, -151}}, false},
    // 256 bits, four whole limbs: the quantum is bit 106 of the significand of a value in [1/2, 1).
    {"fixed:160:150", 256, {{1, -1}, {1, -150}}, true},
    {"fixed:160:150", 256, {{1, -1}, {1, -151}}, false},
    {"fixed:160:150", 256, {{-1, -1}, {1, -192}}, false},  // bit 64: the second limb's lowest
    {"fixed:160:150", 256, {{1, -1}, {1, -193}}, false},   // bit 63: the first limb's highest
    {"fixed:160:150", 256, {{1, -1}, {1, -256}}, false},   // bit 0
    {"fixed:16:15", 53, {{1, -1}, {1, -15}}, true},
    {"fixed:16:15", 53, {{1, -1}, {1, -16}}, false},
    {"fixed:16:15:floor:symmetric", 60, {{-1, 0}}, false},  // -1 is outside [-1 + 2^-15, 1 - 2^-15]
    {"fixed:16:15:floor:symmetric", 60, {{-1, 0}, {1, -15}}, true},
    {"fixed:8:-4", 80, {{127, 4}}, true},
    {"fixed:8:-4", 80, {{128, 4}}, false},
    {"fixed:8:-4", 80, {{1, 3}}, false},
    {"ufixed:20:10", 100, {{1, 10}, {-1, -10}}, true},
    {"ufixed:20:10", 100, {{1, 10}}, false},
    {"ufixed:20:10", 100, {{-1, -10}}, false},
    {"ufixed:20:10", 100, {{1, -10}}, true},
    // float:80:15: t = 64, binades 2^-16382 to 2^16383, subnormal quantum 2^-16446.
    {"float:80:15", 65, {{1, 16384}, {-1, 16319}}, true},  // largest finite
    {"float:80:15", 65, {{1, 16384}}, false},
    {"float:80:15", 65, {{-1, -16382}}, true},             // smallest normal
    {"float:80:15", 65, {{1, -16446}}, true},              // smallest subnormal
    {"float:80:15", 65, {{1, -16447}}, false},
    {"float:80:15", 65, {{3, -16447}}, false},
    {"float:80:15", 65, {{1, -16383}, {1, -16446}}, true},
    {"float:80:15", 65, {{1, -16383}, {-1, -16447}}, false},
    {"float:80:15", 66, {{1, 0}, {1, -64}}, true},
    {"float:80:15", 66, {{-1, 0}, {-1, -65}}, false},      // a tie, rounded to even
    {"float:80:15", 200, {{1, 0}, {3, -65}}, false},
    {"single", 100, {{1, 128}, {-1, 104}}, true},
    {"single", 100, {{1, 128}}, false},
    {"single", 100, {{1, -126}, {1, -149}}, true},
    {"single", 100, {{-1, -149}}, true},
    {"single", 100, {{1, -150}}, false},
    {"none", 300, {{1, 100}, {1, -100}}, true},
};

// Runs each row through the quantizer and through quantizeExact, then asks for the same value, the
// same flags in the statistics and the same counter. The `kept` column adds an expectation that
// does not come from either of them.
TEST(QuantizerFormatValueTest, ValuesAtTheEdgesOfAFormatAsTheExactAlgorithm) {
    for (const EdgeCase& c : edgeCases) {
        // The distance from the start of the table gives the row number, which helps to tell apart
        // rows of the same format.
        SCOPED_TRACE("row " + std::to_string(&c - edgeCases));
        Mpfr input(c.precision);
        setSum(input, c.value);
        SCOPED_TRACE(std::string(c.format) + " on " + hexOf(input.value) + " at " + std::to_string(c.precision));
        FormatQuantizer quantizer(c.format);
        number value = makeMultipleNumber(input.value, static_cast<unsigned long>(c.precision));
        quantizer.quantize(&value);

        // Has the precision of the number under test, so that both results are rounded to the same
        // width.
        Mpfr exact(c.precision);
        mpfr_set(exact.value, input.value, MPFR_RNDN);
        // Source and destination are the same variable, so the input is overwritten; the original
        // stays in `input` for the comparisons below. The returned flags describe what happened to
        // the value.
        const unsigned flags = quantizeExact(quantizer.format(), exact.value, exact.value);
        EXPECT_TRUE(holds(value, exact.value)) << hexOf(value) << " != " << hexOf(exact.value);
        // Both halves are needed: no flag may be set and the value must equal the input. Together
        // they must match the table in both directions, so a row marked false fails if the value
        // passes through untouched.
        EXPECT_EQ(flags == 0 && mpfr_equal_p(exact.value, input.value), c.kept);
        QuantizerStatistics expected;
        int32_t counter = 0;
        // Builds the statistics a single call should leave, starting from empty ones. The input is
        // passed as its nearest double, the form in which min and max are kept.
        record(expected, counter, mpfr_get_d(input.value, MPFR_RNDN), flags);
        EXPECT_TRUE(testing_support::sameStatistics(quantizer.statistics(), expected));
        EXPECT_EQ(quantizer.counter, counter);
    }
}

// Sequences of wide values against min and max at the far ends of the doubles: subnormal ends,
// the largest double and values beyond it, zero, each sign. After every value min and max are
// those of the nearest doubles.
struct EndsCase {
    const char* name;
    // The order within a case matters, because each value is judged against the ends left by those
    // before it.
    std::initializer_list<std::initializer_list<Term>> values;
};
// Many values differ from a double by far less than one ulp: 3 * 2^-1074 + 2^-1100 rounds back to
// 3 * 2^-1074 and must not move the end. At the top, 2^1024 - 2^971 is the largest double, and
// 2^1024 - 2^970 is the tie above it, which rounds to infinity. At the bottom, 2^-1075 is a tie
// that goes to zero, while 2^-1075 + 2^-1100 rounds up to 2^-1074.
const EndsCase endsCases[] = {
    {"subnormal ends", {{{3, -1074}}, {{-3, -1074}}, {{1, -1073}, {1, -1100}}, {{-1, -1073}, {-1, -1100}},
                        {{3, -1074}, {1, -1100}}, {{3, -1074}, {-1, -1100}}, {{-3, -1074}, {-1, -1100}},
                        {{1, -1074}}, {{-1, -1074}}}},
    {"positive subnormal ends", {{{5, -1074}}, {{3, -1074}}, {{4, -1074}, {1, -1100}}, {{2, -1074}, {1, -1200}},
                                 {{3, -1074}, {-1, -1100}}, {{1, -1075}}}},
    // Each new value lies within a binade of the end before it: one binade off, a key would take
    // it as bracketed.
    {"growing subnormal ends", {{{1, -1074}}, {{3, -1074}}, {{5, -1074}}, {{-1, -1074}}, {{-3, -1074}},
                                {{-5, -1074}}, {{7, -1074}, {1, -1100}}, {{-7, -1074}, {-1, -1100}}}},
    {"shrinking subnormal ends", {{{12, -1074}}, {{11, -1074}}, {{5, -1074}}, {{3, -1074}}}},
    {"shrinking negative subnormal ends", {{{-12, -1074}}, {{-11, -1074}}, {{-5, -1074}}, {{-3, -1074}}}},
    {"negative ends", {{{-5, -1}}, {{-3, -1}}, {{-4, -1}, {1, -90}}, {{-3, -1}, {-1, -90}},
                       {{-3, -1}, {1, -90}}, {{-5, -1}, {-1, -90}}, {{-1, 0}}}},
    {"the largest double and beyond", {{{1, 1023}}, {{1, 1024}, {-1, 970}}, {{1, 1024}, {-1, 971}},
                                       {{1, 1024}, {-1, 969}}, {{1, 1024}}, {{-1, 1024}}, {{-1, 1023}}}},
    {"zero and tiny values", {{{1, -1100}}, {{-1, -1100}}, {{1, -1075}, {1, -1100}}, {{-1, -1075}, {-1, -1100}},
                              {{1, -2000}}}},
};

TEST(QuantizerStatisticsTest, MinAndMaxAtTheFarEndsOfTheDoubles) {
    for (const EndsCase& c : endsCases) {
        SCOPED_TRACE(c.name);
        // "none" leaves the values alone, so min and max are all that is under test. One quantizer
        // serves the whole case because its ends have to carry over from value to value.
        FormatQuantizer quantizer("none");
        double min = inf, max = -inf;
        int i = 0;
        for (const auto& terms : c.values) {
            // Wide enough to add the terms of each value exactly, even 2 * 2^-1074 + 2^-1200,
            // whose two bits lie 127 places apart.
            Mpfr input(1200);
            setSum(input, terms);
            SCOPED_TRACE(std::to_string(i++) + ": " + hexOf(input.value));
            const double nearest = mpfr_get_d(input.value, MPFR_RNDN) + 0.0;
            min = std::min(min, nearest);
            max = std::max(max, nearest);
            number value = makeMultipleNumber(input.value, 1200);
            quantizer.quantize(&value);
            EXPECT_EQ(quantizer.statistics().min, min);
            EXPECT_EQ(quantizer.statistics().max, max);
        }
    }
}

// Draws 400 fixed-point formats and gives each to compareOnRandomValues. Odd rounds are ufixed and
// even ones fixed; word length, scaling, rounding and overflow mode are random.
TEST(QuantizerFastPathTest, FixedFormatsAgreeWithTheExactPath) {
    std::mt19937_64 random(20261218);
    // The overflow modes used with fixed formats; `inf` is absent because a fixed format has no
    // code for infinity.
    constexpr OverflowMode fixedOverflows[] = {OverflowMode::saturate, OverflowMode::wrap,
                                               OverflowMode::symmetric, OverflowMode::zero,
                                               OverflowMode::error};
    std::uniform_int_distribution<int> wordOf(1, 62);
    std::uniform_int_distribution<int> fractionOf(-40, 100);
    std::uniform_int_distribution<int> edgeFractionOf(950, 1100);
    for (int i = 0; i < 400; ++i) {
        QuantizerFormat format;
        format.mode = (i & 1) != 0 ? QuantizerMode::ufixed : QuantizerMode::fixed;
        format.wordLength = wordOf(random);
        format.fractionLength = fractionOf(random);
        // Three rounds in eight replace a drawn field with a special one; the other five keep the
        // ordinary scaling between -40 and 100.
        switch (i % 8) {
            case 5: format.fractionLength = edgeFractionOf(random); break;  // around the double range
            case 6: format.fractionLength = -edgeFractionOf(random); break;
            case 7:  // beyond the fast path in word length: the exact path in double mode too
                format.wordLength = 63 + i % 3;
                break;
            default: break;
        }
        // With at most 53 bits each code fits a 53-bit number exactly. The exact result is then
        // rounded just once, on conversion to a double. A longer code could be rounded to 53 bits
        // and then again among the subnormals, and the two paths might differ for that reason
        // alone.
        if (std::abs(format.fractionLength) > 1022 && format.wordLength > 53) format.wordLength = 53;
        format.round = everyRoundMode[random() % std::size(everyRoundMode)];
        format.overflow = fixedOverflows[random() % std::size(fixedOverflows)];
        // The exponents run from well below the quantum 2^-F to above the end of the range. With
        // word length 8 and fraction length 3, low is -11 and high is 9, against a quantum of 2^-3
        // and a signed range that ends near 16, so underflows, ordinary roundings and overflows
        // all come up.
        const int low = -format.fractionLength - 8;
        const int high = format.wordLength - format.fractionLength + 4;
        compareOnRandomValues(format, random, low, high);
        // A fatal failure inside the helper ends only the helper; without this check the remaining
        // formats would still run.
        if (HasFatalFailure()) return;
    }
}

// The floating counterpart: 300 formats with 2 to 11 exponent bits and 1 to 52 fraction bits,
// which a double can hold, plus some with a wider exponent.
TEST(QuantizerFastPathTest, FloatingFormatsAgreeWithTheExactPath) {
    std::mt19937_64 random(1812);
    constexpr OverflowMode floatingOverflows[] = {OverflowMode::inf, OverflowMode::saturate,
                                                  OverflowMode::error};
    std::uniform_int_distribution<int> exponentOf(2, 11);
    std::uniform_int_distribution<int> fractionOf(1, 52);
    for (int i = 0; i < 300; ++i) {
        QuantizerFormat format;
        format.mode = QuantizerMode::floating;
        // One round in ten takes a longer exponent. As i is odd there, i % 4 is 1 or 3 and the
        // length is 13 or 15, beyond the 11 bits of a double.
        format.exponentLength = i % 10 == 9 ? 12 + i % 4 : exponentOf(random);  // some beyond double
        const int t = fractionOf(random);
        // The word is the exponent, t fraction bits and one sign bit: 5 + 10 + 1 = 16 for the
        // layout of "half".
        format.wordLength = format.exponentLength + t + 1;
        format.round = everyRoundMode[random() % std::size(everyRoundMode)];
        format.overflow = floatingOverflows[random() % std::size(floatingOverflows)];
        // The usual bias 2^(e-1) - 1, with the shift capped at 11 because 2047 already exceeds any
        // double exponent. With 5 exponent and 10 fraction bits the bias is 15 and the draw runs
        // from -29 to 18, around a smallest subnormal of 2^-24 and a top just below 2^16.
        const int bias = (1 << std::min(format.exponentLength - 1, 11)) - 1;
        compareOnRandomValues(format, random, -bias - t - 4, bias + 3);
        if (HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------------------------------------
// single and double round as IEEE conversion does, subnormals and overflow included.

TEST(QuantizerIeeeTest, SingleAgreesWithFloatConversion) {
    std::mt19937_64 random(7);
    // One quantizer for the whole run, since this test compares values and never looks at the
    // statistics.
    FormatQuantizer single("single");
    for (int i = 0; i < 200000; ++i) {
        // Reaches below 2^-149, the smallest float subnormal, and above 2^128, where float
        // overflows, so both ends of the format are crossed.
        const double x = randomDouble(random, -155, 130);
        // The reference is the machine's own conversion to float. Under IEEE rules it rounds ties
        // to even, passes through the subnormals and gives infinity above the range, which are the
        // defaults of "single". Widening back to double is exact.
        const double expected = static_cast<double>(static_cast<float>(x));
        number value(x, 53, false);
        single.quantize(&value);
        ASSERT_TRUE(holds(value, expected)) << hexOf(x) << ": " << hexOf(value) << " != " << hexOf(expected);
        // The slower multiple-precision form is sampled once in 16 values and must agree with the
        // same reference.
        if (i % 16 == 0) {
            number multiple(x, 53, true);
            single.quantize(&multiple);
            ASSERT_TRUE(holds(multiple, expected)) << hexOf(x);
        }
    }
}

// Inputs carry up to 200 significant bits, so they lie between doubles and cannot come from a
// double. MPFR's direct conversions to float and double serve as the reference.
TEST(QuantizerIeeeTest, SingleAndDoubleAgreeWithMpfrOnWideValues) {
    std::mt19937_64 random(11);
    FormatQuantizer single("single");
    FormatQuantizer doublePrecision("double");
    gmp_randstate_t state;
    gmp_randinit_default(state);
    // GMP keeps its own random state, so it needs its own fixed seed besides the one for the
    // standard generator.
    gmp_randseed_ui(state, 99);
    Mpfr input(200);
    for (int i = 0; i < 20000; ++i) {
        mpfr_urandomb(input.value, state);
        const long exponent = static_cast<long>(random() % 2400) - 1200;
        // mpfr_urandomb draws from [0, 1). Odd rounds scale by up to about 2^1200 either way, past
        // both ends of the double range. Even rounds divide the exponent by 8, which gives -150 to
        // 149 and keeps the values around the range of a float.
        mpfr_mul_2si(input.value, input.value, (i % 2) != 0 ? exponent : exponent / 8, MPFR_RNDN);
        if ((random() & 1) != 0) mpfr_neg(input.value, input.value, MPFR_RNDN);
        SCOPED_TRACE(hexOf(input.value));
        number asSingle = makeMultipleNumber(input.value, 200);
        single.quantize(&asSingle);
        // Goes straight from 200 bits to float. Passing through a double would round twice and
        // could turn a value just beside a tie into the tie itself.
        ASSERT_TRUE(holds(asSingle, static_cast<double>(mpfr_get_flt(input.value, MPFR_RNDN))));
        // Made again from `input`, because the first call overwrote its number with the single
        // result.
        number asDouble = makeMultipleNumber(input.value, 200);
        doublePrecision.quantize(&asDouble);
        ASSERT_TRUE(holds(asDouble, mpfr_get_d(input.value, MPFR_RNDN)));
    }
    gmp_randclear(state);
}

// Random 64-bit patterns cover all exponents evenly, so subnormals, infinities and NaNs turn up as
// well as ordinary values. Each double already belongs to the format "double" and has to come back
// with the same bits, or as a NaN if it was one.
TEST(QuantizerIeeeTest, DoubleLeavesEveryDouble) {
    std::mt19937_64 random(3);
    FormatQuantizer quantizer("double");
    for (int i = 0; i < 100000; ++i) {
        const double x = std::bit_cast<double>(random());
        number value(x, 53, false);
        quantizer.quantize(&value);
        ASSERT_TRUE(holds(value, x)) << hexOf(x);
    }
    // Unchanged values alone would not show a flag set by mistake. After 100000 calls there must
    // be no inexact result and no overflow counted, NaN and infinity included.
    EXPECT_EQ(quantizer.statistics().inexact, 0u);
    EXPECT_EQ(quantizer.counter, 0);
}

}  // namespace
}  // namespace kov
