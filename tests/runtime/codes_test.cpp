// Codes of fixed-point formats: exact round trips at word-length boundaries, the refusals with
// their messages, and the comparison with its latency search.
#include "runtime/codes.hpp"

#include <gmp.h>
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "runtime/number_access.hpp"

namespace {

using kov::CodeArray;
using kov::CodeError;
using kov::CodeFormat;

// Catches CodeError alone, so a refusal that throws another type escapes and fails the test
// instead of being compared as text.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const CodeError& error) {
        return error.what();
    }
    return "";
}

// 2^e + delta as decimal text, computed with GMP independently of the code under test.
std::string powerPlus(int64_t exponent, int64_t delta, bool negate = false) {
    mpz_t value;
    mpz_init(value);
    mpz_ui_pow_ui(value, 2, static_cast<unsigned long>(exponent));
    // The GMP _ui calls take unsigned operands, so a negative delta is subtracted by its
    // magnitude.
    if (delta >= 0) mpz_add_ui(value, value, static_cast<unsigned long>(delta));
    else mpz_sub_ui(value, value, static_cast<unsigned long>(-delta));
    // The sign is applied last, to the whole sum: exponent 7, delta -1 and negate give -(128 - 1)
    // = -127, not -129.
    if (negate) mpz_neg(value, value);
    // mpz_sizeinbase counts neither the sign nor the terminator, hence the 2 extra. In base 10 it
    // may also be one too large, so the text is cut at the terminator afterwards.
    std::string text(mpz_sizeinbase(value, 10) + 2, '\0');
    mpz_get_str(text.data(), 10, value);
    text.resize(std::char_traits<char>::length(text.c_str()));
    mpz_clear(value);
    return text;
}

// k * 2^-F as a number of `precision` bits (forced multiple precision above 53 bits).
number valueOfCode(const std::string& code, int32_t fractionLength, unsigned long precision) {
    kov::useWideMpfrExponentRange();
    mpz_t k;
    mpz_init_set_str(k, code.c_str(), 10);
    mpfr_t exact;
    // As many bits as k has, so that mpfr_set_z does not round. The codes 0 and 1 report one bit
    // and are raised to 2.
    mpfr_init2(exact, static_cast<mpfr_prec_t>(std::max<size_t>(mpz_sizeinbase(k, 2), 2)));
    mpfr_set_z(exact, k, MPFR_RNDN);
    // Scaling by a power of two changes only the exponent, so the significand stays exact. A
    // negative fraction length scales up: code 3 with F = -2 gives 12.
    mpfr_mul_2si(exact, exact, -fractionLength, MPFR_RNDN);
    number result = precision > 53 ? kov::makeMultipleNumber(exact, precision)
                                   : number(mpfr_get_d(exact, MPFR_RNDN), precision, false);
    mpfr_clear(exact);
    mpz_clear(k);
    return result;
}

// Equal values in different representations count as different: a double never matches a multiple
// precision number here, so a round trip has to keep the representation too.
bool sameValue(const number& a, const number& b) {
    if (a.isMultiplePrecision() && b.isMultiplePrecision()) return mpfr_equal_p(kov::mpfrOf(a), kov::mpfrOf(b)) != 0;
    return a.todouble() == b.todouble() && !a.isMultiplePrecision() && !b.isMultiplePrecision();
}

// The fraction length is independent of the word length: it may exceed it, as in 53 bits with 60
// fraction bits, or be negative, which makes the step larger than 1.
struct Width {
    bool isSigned;
    int32_t wordLength;
    int32_t fractionLength;
};

// value -> code -> value and code -> text -> code for the ends of the range and the codes next to
// zero, in both modes at the word lengths where the storage changes (1, 2, 53, 64, 65 and 200 bits).
TEST(Codes, RoundTripsAtWordBoundaries) {
    const Width widths[] = {{true, 1, 0},   {false, 1, 3},   {true, 2, 1},    {false, 2, -2}, {true, 53, 52},
                            {false, 53, 60}, {true, 64, 63}, {false, 64, 0},  {true, 65, 30}, {false, 65, 64},
                            {true, 200, 100}, {false, 200, -7}};
    for (const Width& width : widths) {
        const CodeFormat format{width.isSigned, width.wordLength, width.fractionLength};
        const int32_t w = width.wordLength;
        std::vector<std::string> codes = {"0", "1"};
        if (width.isSigned) {
            // Besides -1, the two ends of the signed range: for w = 8 they would be -128 and 127.
            codes.insert(codes.end(), {"-1", powerPlus(w - 1, 0, true), powerPlus(w - 1, -1)});
            // The neighbours just inside both ends. At w = 1 they would come out as 0 and -1,
            // which are listed already.
            if (w > 1) codes.insert(codes.end(), {powerPlus(w - 1, -1, true), powerPlus(w - 1, -2)});
        } else {
            codes.insert(codes.end(), {powerPlus(w, -1), powerPlus(w, -2)});
        }
        for (const std::string& code : codes) {
            SCOPED_TRACE(format.text() + " code " + code);
            if (w == 1 && width.isSigned && code == "1") continue;  // fixed:1 holds -1 and 0
            // A code of w bits has at most w significant bits, so this precision holds its value
            // without rounding.
            const unsigned long precision = static_cast<unsigned long>(std::max(w, 2));
            const number value = valueOfCode(code, width.fractionLength, precision);
            // Element 0 takes the code from the value; elements 1 to 3 take it from the decimal,
            // hex and binary texts and are then compared with element 0.
            CodeArray array(format, 4);
            array.setNumber(0, value);
            EXPECT_EQ(array.decimal(0), code);
            // The third argument follows the same 53-bit threshold as valueOfCode, since sameValue
            // rejects a mix of representations.
            number back(0.0, precision, precision > 53);
            array.storeValue(0, back);
            EXPECT_TRUE(sameValue(back, value));
            // Through the texts: decimal, hex and binary patterns.
            array.setDecimal(1, code);
            array.setPattern(2, array.patternText(0, 16), 16);
            array.setPattern(3, array.patternText(0, 2), 2);
            for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(array.same(0, array, i)) << i;
            // Patterns keep their leading zeros: one binary digit per bit, and hex digits rounded
            // up, so 65 bits take (65 + 3) / 4 = 17.
            EXPECT_EQ(array.patternText(0, 2).size(), static_cast<size_t>(w));
            EXPECT_EQ(array.patternText(0, 16).size(), static_cast<size_t>((w + 3) / 4));
            // Up to 53 bits a double holds each code's value exactly. Element 1 can be reused
            // because its decimal result was compared above.
            if (w <= 53) {
                array.setValue(1, value.todouble());
                EXPECT_TRUE(array.same(0, array, 1));
                EXPECT_EQ(array.value(0), value.todouble());
            }
            if (format.fitsInt64()) {
                EXPECT_EQ(std::to_string(array.integer(0)), code);
            }
        }
    }
}

TEST(Codes, PatternsAreTwosComplement) {
    CodeArray fixed({true, 12, 11}, 1);
    fixed.setInteger(0, -1);
    EXPECT_EQ(fixed.patternText(0, 16), "fff");
    // Only the top one of 12 bits is set, so the code is -2^11 = -2048, and with 11 fraction bits
    // its value is -1.
    fixed.setPattern(0, "800", 16);
    EXPECT_EQ(fixed.integer(0), -2048);
    EXPECT_EQ(fixed.value(0), -1.0);
    // 70 bits fill 17 hex digits and 2 bits of an 18th, so a pattern of ones starts with 3, not f.
    // The width also exceeds one 64-bit word.
    CodeArray wide({true, 70, 0}, 2);
    wide.setInteger(0, -2);
    EXPECT_EQ(wide.patternText(0, 16), "3ffffffffffffffffe");
    wide.setInteger(1, 1);
    EXPECT_EQ(wide.xorText(0, wide, 1, 16), "3fffffffffffffffff");
}

TEST(Codes, RefusalsSayWhatIsWrong) {
    // The rows below share these arrays by reference. They only write to them, so no row depends
    // on what another left behind. In fixed:16:15 the value 0.3 scales to 9830.4, which is not
    // whole, and 1.0 to 32768, one above the largest code.
    CodeArray q15({true, 16, 15}, 1);
    CodeArray u8({false, 8, 0}, 1);
    CodeArray wide({true, 100, 0}, 1);
    const struct {
        const char* name;
        std::function<void()> action;
        std::string message;
    } cases[] = {
        {"CodeAboveRange", [&] { q15.setInteger(0, 32768); },
         "code 32768 is outside the range [-32768, 32767] of the codes of fixed:16:15"},
        {"NegativeUnsigned", [&] { u8.setDecimal(0, "-1"); },
         "code -1 is outside the range [0, 255] of the codes of ufixed:8:0"},
        {"WideDecimal", [&] { wide.setDecimal(0, powerPlus(99, 0)); },
         "code '" + powerPlus(99, 0) + "' is outside the range [-2^99, 2^99 - 1] of the codes of fixed:100:0"},
        {"NotInteger", [&] { q15.setDecimal(0, "1.5"); },
         "'1.5' is not an integer code; expected decimal digits with an optional sign"},
        {"HexTooWide", [&] { q15.setPattern(0, "1ffff", 16); },
         "hex code '1ffff' has 17 significant bits; the codes of fixed:16:15 have 16"},
        {"UnknownBits", [&] { q15.setPattern(0, "12x4", 16); },
         "'12x4' is not a hex code; expected the digits 0-9 and a-f (unknown bits x and z have no value)"},
        {"BinaryDigit", [&] { u8.setPattern(0, "102", 2); }, "'102' is not a binary code; expected the digits 0 and 1"},
        {"NotMultiple", [&] { q15.setValue(0, 0.3); },
         "value 0.3 is not a multiple of 2^-15, the step of fixed:16:15"},
        {"ValueAboveRange", [&] { q15.setValue(0, 1.0); },
         "value 1 is outside the range [-1, 0.999969482421875] of fixed:16:15"},
        {"NaN", [&] { q15.setValue(0, std::nan("")); }, "value nan has no code in fixed:16:15"},
        {"Infinity", [&] { wide.setValue(0, -HUGE_VAL); }, "value -inf has no code in fixed:100:0"},
        {"WideNotMultiple", [&] { wide.setValue(0, 0.5); },
         "value 0.5 is not a multiple of 2^0, the step of fixed:100:0"},
        {"FloatFormat", [] { kov::parseCodeFormat("float:16:5"); },
         "the quantizer float:16:5:convergent:inf stores no integer codes; codes need a fixed or ufixed format such "
         "as fixed:16:15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole message is compared, so a change of wording in the runtime has to be made here
        // too.
        EXPECT_EQ(errorOf(c.action), c.message);
    }
}

// The values must lie in the format's range: setInteger throws on others, as the refusals above
// show.
CodeArray codesOf(const CodeFormat& format, const std::vector<int64_t>& values) {
    CodeArray codes(format, values.size());
    for (size_t i = 0; i < values.size(); ++i) codes.setInteger(i, values[i]);
    return codes;
}

TEST(Codes, CompareFindsLatencyAndMismatches) {
    const CodeFormat format{true, 8, 0};
    const std::vector<int64_t> golden = {5, -3, 7, 7, 0, 1, -128, 127, 9, 2};
    // The RTL output: three samples of pipeline fill, the golden samples with sample 6 flipped in
    // bit 0, and one sample more.
    std::vector<int64_t> rtl = {0, 0, 0};
    rtl.insert(rtl.end(), golden.begin(), golden.end());
    // Golden sample 6 sits at index 9 behind the fill. Its -128 (0x80) becomes -127 (0x81), one
    // bit away.
    rtl[3 + 6] = -127;
    rtl.push_back(4);
    const CodeArray rtlCodes = codesOf(format, rtl), goldenCodes = codesOf(format, golden);

    // At lag 3 all ten golden samples have a partner and nine agree. Of the 14 RTL samples, 3 are
    // fill and 10 are paired, which leaves one extra.
    const kov::CodeComparison found = kov::compareCodes(rtlCodes, goldenCodes, std::nullopt, 8, 5);
    EXPECT_TRUE(found.searched);
    EXPECT_EQ(found.latency, 3);
    EXPECT_EQ(found.matches, 9);
    EXPECT_EQ(found.mismatches, 1);
    EXPECT_EQ(found.missing, 0);
    EXPECT_EQ(found.extra, 1);
    EXPECT_EQ(found.firstMismatches, std::vector<int64_t>{6});
    EXPECT_EQ(rtlCodes.xorText(9, goldenCodes, 6, 16), "01");
    EXPECT_FALSE(found.allMatch());

    // A given latency is taken as it is; golden samples past the RTL end are missing.
    const kov::CodeComparison late = kov::compareCodes(rtlCodes, goldenCodes, int64_t{5}, 8, 1);
    EXPECT_EQ(late.latency, 5);
    EXPECT_EQ(late.compared, 9);
    EXPECT_EQ(late.missing, 1);
    EXPECT_EQ(late.firstMismatches.size(), 1u);

    // The smallest lag wins a tie (a constant signal matches at every lag).
    const CodeArray flat = codesOf(format, {1, 1, 1, 1});
    // Four samples searched up to lag 3 keep at least one pair at every lag, so each lag is a
    // perfect match on what it compares.
    EXPECT_EQ(kov::compareCodes(flat, flat, std::nullopt, 3, 0).latency, 0);
    EXPECT_TRUE(kov::compareCodes(goldenCodes, goldenCodes, int64_t{0}, 0, 0).allMatch());
}

}  // namespace
