// Quantizer formats: the parser, the complete text form, field-by-field checks and the defaults.
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "runtime/error.hpp"
#include "runtime/quantizers.hpp"

namespace kov {
namespace {

// Runs the action and turns its outcome into a string, so that tests can compare messages with
// EXPECT_EQ. The plain function pointer plus untyped argument lets one helper serve both parsing
// and validation; each caller's lambda casts the pointer back to the type it passed in. Only
// HostError is caught, so any other exception escapes and fails the test.
std::string hostErrorOf(void (*action)(const void*), const void* argument) {
    try {
        action(argument);
    } catch (const HostError& error) {
        return error.what();
    }
    // Returned when nothing was thrown. It equals none of the expected messages, so wrongly
    // accepted input appears as a readable mismatch.
    return "(no error)";
}

std::string parseError(const std::string& text) {
    // The lambda captures nothing, which is what allows it to convert to a function pointer; the
    // text therefore travels through the second argument. Its address stays valid because the
    // action runs before this function returns.
    return hostErrorOf([](const void* t) { parseQuantizerFormat(*static_cast<const std::string*>(t)); },
                       &text);
}

// The counterpart of parseError for a format built field by field, with no text to parse. The
// argument must point to a QuantizerFormat, as the cast inside the lambda relies on it.
std::string validateError(const QuantizerFormat& format) {
    return hostErrorOf(
        [](const void* f) { validateQuantizerFormat(*static_cast<const QuantizerFormat*>(f)); },
        &format);
}

struct GoodText {
    const char* text;
    // The text with every omitted part filled in, which is also the exact form the printer must
    // produce.
    const char* complete;
};

TEST(QuantizerFormatTest, GoodTextsPrintBackCompleteAndRoundTrip) {
    // Omitted parts take the defaults of their mode: floor and saturate for the fixed modes,
    // convergent and inf for the floating ones. A name is recognised by what it is, not by its
    // position: in "fixed:8:-3:wrap" the third part is an overflow mode, so rounding falls back to
    // floor and the result is "fixed:8:-3:floor:wrap". The table also holds the limits: word
    // length 1 and 65535, both ends of the 32-bit fraction length, and exponent lengths 2 and 32.
    const GoodText cases[] = {
        {"fixed", "fixed:16:15:floor:saturate"},
        {"ufixed", "ufixed:16:16:floor:saturate"},
        {"fixed:16:15", "fixed:16:15:floor:saturate"},
        {"ufixed:8:8:nearest:wrap", "ufixed:8:8:nearest:wrap"},
        {"fixed:8:-3:wrap", "fixed:8:-3:floor:wrap"},
        {"fixed:convergent", "fixed:16:15:convergent:saturate"},
        {"ufixed:symmetric", "ufixed:16:16:floor:symmetric"},
        {"fixed:1:0:halfodd:zero", "fixed:1:0:halfodd:zero"},
        {"fixed:65535:2147483647:error", "fixed:65535:2147483647:floor:error"},
        {"fixed:3:-2147483648:away", "fixed:3:-2147483648:away:saturate"},
        {"float:16:5", "float:16:5:convergent:inf"},
        {"float:10:8:floor:saturate", "float:10:8:floor:saturate"},
        {"float:65535:32:error", "float:65535:32:convergent:error"},
        {"float:4:2", "float:4:2:convergent:inf"},
        {"single", "single:convergent:inf"},
        {"half:floor", "half:floor:inf"},
        {"double:error", "double:convergent:error"},
        {"single:halfzero:saturate", "single:halfzero:saturate"},
        {"none", "none"},
    };
    for (const GoodText& c : cases) {
        SCOPED_TRACE(c.text);
        const QuantizerFormat format = parseQuantizerFormat(c.text);
        EXPECT_EQ(quantizerFormatText(format), c.complete);
        // Compares the structs and not their texts, so the short and complete forms must agree in
        // every field that takes part in the comparison, including those the text does not print,
        // such as the lengths behind "single".
        EXPECT_EQ(parseQuantizerFormat(c.complete), format);
        // The quantizer built straight from the short text must report the complete form too, not
        // the text it was given.
        EXPECT_EQ(FormatQuantizer(c.text).text(), c.complete);
    }
}

TEST(QuantizerFormatTest, ParsedFields) {
    struct Case {
        const char* text;
        // The initializers below give mode, word length, fraction length, exponent length,
        // rounding mode and overflow mode, in that order. A length the mode does not use is
        // expected to be 0: the exponent length for fixed and ufixed, the fraction length for the
        // floating modes. The named modes carry their own lengths, so "half" yields 16 and 5, and
        // "double:fix" yields 64 and 11.
        QuantizerFormat format;
    };
    const Case cases[] = {
        {"fixed", {QuantizerMode::fixed, 16, 15, 0, RoundMode::floor, OverflowMode::saturate}},
        {"ufixed:8:-2:ceil:wrap", {QuantizerMode::ufixed, 8, -2, 0, RoundMode::ceil, OverflowMode::wrap}},
        {"float:16:5:saturate",
         {QuantizerMode::floating, 16, 0, 5, RoundMode::convergent, OverflowMode::saturate}},
        {"half", {QuantizerMode::half, 16, 0, 5, RoundMode::convergent, OverflowMode::inf}},
        {"double:fix", {QuantizerMode::doublePrecision, 64, 0, 11, RoundMode::fix, OverflowMode::inf}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseQuantizerFormat(c.text), c.format);
    }
}

struct BadText {
    const char* text;
    const char* message;
};

TEST(QuantizerFormatTest, BadTextsAreRefusedWithWhatIsAllowed) {
    // The three strings below are the lists and the form that several messages repeat. Their
    // wording and order are part of what is checked, so adding a mode to the parser means changing
    // them here as well.
    const std::string rounds = "floor, ceil, fix, away, round, nearest, halfdown, halfzero, convergent, halfodd";
    const std::string modes = "fixed, ufixed, float, single, half, double, none";
    const std::string fixedForm = "MODE[:W:F|E][:ROUND][:OVERFLOW]";
    const struct {
        const char* text;
        // A std::string, unlike the text, because many expected messages are joined from the
        // shared lists at run time.
        std::string message;
    } cases[] = {
        {"", "Invalid quantizer \"\": the mode is missing; modes are " + modes + "."},
        {":16:15", "Invalid quantizer \":16:15\": the mode is missing; modes are " + modes + "."},
        {"fix", "Invalid quantizer \"fix\": unknown mode \"fix\"; modes are " + modes + "."},
        {"Fixed:16:15", "Invalid quantizer \"Fixed:16:15\": unknown mode \"Fixed\"; modes are " + modes + "."},
        {"fixed :16:15", "Invalid quantizer \"fixed :16:15\": unknown mode \"fixed \"; modes are " + modes + "."},
        {"fixed:0:3", "Invalid quantizer \"fixed:0:3\": word length must be 1 to 65535."},
        {"fixed:65536:3", "Invalid quantizer \"fixed:65536:3\": word length must be 1 to 65535."},
        {"ufixed:-4:3", "Invalid quantizer \"ufixed:-4:3\": word length must be 1 to 65535."},
        {"fixed:1.5:3", "Invalid quantizer \"fixed:1.5:3\": word length must be 1 to 65535."},
        {"fixed:99999999999999999999:3",
         "Invalid quantizer \"fixed:99999999999999999999:3\": word length must be 1 to 65535."},
        {"fixed:16:2147483648",
         "Invalid quantizer \"fixed:16:2147483648\": fraction length must be an integer from "
         "-2147483648 to 2147483647."},
        {"fixed:16:-2147483649",
         "Invalid quantizer \"fixed:16:-2147483649\": fraction length must be an integer from "
         "-2147483648 to 2147483647."},
        {"fixed:16:+3",
         "Invalid quantizer \"fixed:16:+3\": fraction length must be an integer from -2147483648 to "
         "2147483647."},
        {"fixed:16:3x",
         "Invalid quantizer \"fixed:16:3x\": fraction length must be an integer from -2147483648 to "
         "2147483647."},
        {"fixed:16", "Invalid quantizer \"fixed:16\": word length and fraction length go together: fixed:W:F."},
        {"fixed:16:floor",
         "Invalid quantizer \"fixed:16:floor\": word length and fraction length go together: fixed:W:F."},
        {"ufixed:8", "Invalid quantizer \"ufixed:8\": word length and fraction length go together: ufixed:W:F."},
        {"float", "Invalid quantizer \"float\": float needs a word length and an exponent length: float:W:E."},
        {"float:floor",
         "Invalid quantizer \"float:floor\": float needs a word length and an exponent length: float:W:E."},
        {"float:16", "Invalid quantizer \"float:16\": word length and exponent length go together: float:W:E."},
        {"float:16:1", "Invalid quantizer \"float:16:1\": exponent length must be 2 to 32."},
        {"float:40:33", "Invalid quantizer \"float:40:33\": exponent length must be 2 to 32."},
        {"float:9:8",
         "Invalid quantizer \"float:9:8\": word length must exceed exponent length by at least 2 (a sign "
         "bit and at least one fraction bit)."},
        {"float:70000:8", "Invalid quantizer \"float:70000:8\": word length must be 1 to 65535."},
        {"single:32:8", "Invalid quantizer \"single:32:8\": single takes no word or exponent length."},
        {"double:5", "Invalid quantizer \"double:5\": double takes no word or exponent length."},
        {"half:floor:16", "Invalid quantizer \"half:floor:16\": half takes no word or exponent length."},
        {"none:floor", "Invalid quantizer \"none:floor\": none takes no numbers, rounding mode or overflow mode."},
        {"none:", "Invalid quantizer \"none:\": none takes no numbers, rounding mode or overflow mode."},
        {"fixed:16:15:floor:inf",
         "Invalid quantizer \"fixed:16:15:floor:inf\": overflow mode \"inf\" does not apply to fixed; it "
         "takes saturate, wrap, symmetric, zero, error."},
        {"single:wrap",
         "Invalid quantizer \"single:wrap\": overflow mode \"wrap\" does not apply to single; it takes inf, "
         "saturate, error."},
        {"float:16:5:floor:zero",
         "Invalid quantizer \"float:16:5:floor:zero\": overflow mode \"zero\" does not apply to float; it "
         "takes inf, saturate, error."},
        {"fixed:16:15:saturate:floor",
         "Invalid quantizer \"fixed:16:15:saturate:floor\": the rounding mode must come before the "
         "overflow mode."},
        {"fixed:floor:ceil", "Invalid quantizer \"fixed:floor:ceil\": more than one rounding mode."},
        {"half:floor:saturate:ceil",
         "Invalid quantizer \"half:floor:saturate:ceil\": more than one rounding mode."},
        {"fixed:16:15:wrap:saturate",
         "Invalid quantizer \"fixed:16:15:wrap:saturate\": more than one overflow mode."},
        {"single:inf:inf", "Invalid quantizer \"single:inf:inf\": more than one overflow mode."},
        {"fixed:16:15:8", "Invalid quantizer \"fixed:16:15:8\": too many numbers; fixed takes W:F."},
        {"float:16:5:3", "Invalid quantizer \"float:16:5:3\": too many numbers; float takes W:E."},
        {"fixed:floor:16:15",
         "Invalid quantizer \"fixed:floor:16:15\": the numbers must come right after the mode: "
         "fixed:W:F[:ROUND][:OVERFLOW]."},
        {"fixed:16:15:", "Invalid quantizer \"fixed:16:15:\": empty part; the form is " + fixedForm + "."},
        {"fixed::", "Invalid quantizer \"fixed::\": empty part; the form is " + fixedForm + "."},
        {"fixed::floor", "Invalid quantizer \"fixed::floor\": empty part; the form is " + fixedForm + "."},
        {"fixed:16:15:florr",
         "Invalid quantizer \"fixed:16:15:florr\": unknown name \"florr\"; rounding modes are " + rounds +
             "; overflow modes for fixed are saturate, wrap, symmetric, zero, error."},
        {"fixed:16:15:floor:saturate:x",
         "Invalid quantizer \"fixed:16:15:floor:saturate:x\": unknown name \"x\"; rounding modes are " +
             rounds + "; overflow modes for fixed are saturate, wrap, symmetric, zero, error."},
        {"single:FLOOR",
         "Invalid quantizer \"single:FLOOR\": unknown name \"FLOOR\"; rounding modes are " + rounds +
             "; overflow modes for single are inf, saturate, error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The full message is compared once, through the parser. The two checks after it establish
        // that the constructor and the factory refuse the same text, without comparing their
        // wording.
        EXPECT_EQ(parseError(c.text), c.message);
        EXPECT_THROW(FormatQuantizer{std::string_view(c.text)}, HostError);
        EXPECT_THROW(makeQuantizer(c.text), HostError);
    }
}

// Formats filled in directly never pass the parser, so validation must catch combinations that no
// text could express, such as single with the lengths of half or an enum value outside its list.
// The message quotes the format as text made from its fields: word length 0 with fraction length
// 15 appears as "fixed:0:15:floor:saturate". An unknown rounding or overflow mode is printed as
// "unknown" there and by number afterwards, while an unknown mode leaves no text to quote, so that
// message has none.
TEST(QuantizerFormatTest, FieldBuiltFormatsAreChecked) {
    const struct {
        const char* name;
        // Same field order as in the parsing test. Fields the mode does not use are not checked:
        // fixed accepts exponent length 77, and none accepts a word length of -7. A preset is
        // stricter, because single must hold exactly 32 and 8 even though its text shows neither.
        QuantizerFormat format;
        const char* message;  // empty: valid
    } cases[] = {
        {"fixed word 0", {QuantizerMode::fixed, 0, 15, 0, RoundMode::floor, OverflowMode::saturate},
         "Invalid quantizer \"fixed:0:15:floor:saturate\": word length must be 1 to 65535."},
        {"ufixed word 65536", {QuantizerMode::ufixed, 65536, 0, 0, RoundMode::floor, OverflowMode::wrap},
         "Invalid quantizer \"ufixed:65536:0:floor:wrap\": word length must be 1 to 65535."},
        {"fixed with inf", {QuantizerMode::fixed, 8, 0, 0, RoundMode::floor, OverflowMode::inf},
         "Invalid quantizer \"fixed:8:0:floor:inf\": overflow mode \"inf\" does not apply to fixed; it "
         "takes saturate, wrap, symmetric, zero, error."},
        {"float with wrap", {QuantizerMode::floating, 16, 0, 5, RoundMode::floor, OverflowMode::wrap},
         "Invalid quantizer \"float:16:5:floor:wrap\": overflow mode \"wrap\" does not apply to float; it "
         "takes inf, saturate, error."},
        {"float exponent 33", {QuantizerMode::floating, 40, 0, 33, RoundMode::floor, OverflowMode::inf},
         "Invalid quantizer \"float:40:33:floor:inf\": exponent length must be 2 to 32."},
        {"float no fraction bit", {QuantizerMode::floating, 6, 0, 5, RoundMode::floor, OverflowMode::inf},
         "Invalid quantizer \"float:6:5:floor:inf\": word length must exceed exponent length by at least "
         "2 (a sign bit and at least one fraction bit)."},
        {"single of half size", {QuantizerMode::single, 16, 0, 5, RoundMode::convergent, OverflowMode::inf},
         "Invalid quantizer \"single:convergent:inf\": single has word length 32 and exponent length 8."},
        {"unknown mode",
         {static_cast<QuantizerMode>(99), 16, 15, 0, RoundMode::floor, OverflowMode::saturate},
         "Invalid quantizer format: unknown mode 99; modes are fixed, ufixed, float, single, half, "
         "double, none."},
        {"unknown rounding mode",
         {QuantizerMode::fixed, 16, 15, 0, static_cast<RoundMode>(42), OverflowMode::saturate},
         "Invalid quantizer \"fixed:16:15:unknown:saturate\": unknown rounding mode 42; rounding modes "
         "are floor, ceil, fix, away, round, nearest, halfdown, halfzero, convergent, halfodd."},
        {"unknown overflow mode",
         {QuantizerMode::half, 16, 0, 5, RoundMode::floor, static_cast<OverflowMode>(42)},
         "Invalid quantizer \"half:floor:unknown\": unknown overflow mode 42; half takes inf, saturate, "
         "error."},
        {"none ignores its fields", {QuantizerMode::none, -7, 3, 99, RoundMode::ceil, OverflowMode::wrap}, ""},
        {"fixed ignores the exponent length",
         {QuantizerMode::fixed, 8, -3, 77, RoundMode::ceil, OverflowMode::wrap}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty message marks a valid format, which must pass both the free function and the
        // constructor.
        if (*c.message == '\0') {
            EXPECT_NO_THROW(validateQuantizerFormat(c.format));
            EXPECT_NO_THROW(FormatQuantizer{c.format});
        } else {
            EXPECT_EQ(validateError(c.format), c.message);
            // The constructor must refuse the same formats by itself, so a caller need not
            // validate first.
            EXPECT_THROW(FormatQuantizer{c.format}, HostError);
        }
    }
}

// Defaults are compared in their complete text form, which covers each length that the mode prints
// as well as both mode names.
TEST(QuantizerFormatTest, DefaultsOfEachMode) {
    EXPECT_EQ(quantizerFormatText(defaultQuantizerFormat(QuantizerMode::fixed)), "fixed:16:15:floor:saturate");
    EXPECT_EQ(quantizerFormatText(defaultQuantizerFormat(QuantizerMode::ufixed)), "ufixed:16:16:floor:saturate");
    EXPECT_EQ(quantizerFormatText(defaultQuantizerFormat(QuantizerMode::single)), "single:convergent:inf");
    EXPECT_EQ(quantizerFormatText(defaultQuantizerFormat(QuantizerMode::half)), "half:convergent:inf");
    EXPECT_EQ(quantizerFormatText(defaultQuantizerFormat(QuantizerMode::doublePrecision)),
              "double:convergent:inf");
    // A default exists for float here, although the text "float" alone is refused because the
    // parser demands both lengths.
    EXPECT_EQ(quantizerFormatText(defaultQuantizerFormat(QuantizerMode::floating)), "float:32:8:convergent:inf");
    EXPECT_EQ(quantizerFormatText(defaultQuantizerFormat(QuantizerMode::none)), "none");
    // Ties the member initializers of QuantizerFormat to the fixed default; changing one without
    // the other breaks this check.
    EXPECT_EQ(defaultQuantizerFormat(QuantizerMode::fixed), QuantizerFormat{});
}

// For the fixed modes the precision is the word length, and the range is the extreme integers
// scaled by 2 to the minus fraction length. With "fixed:4:1" the integers -8 to 7 are halved,
// giving -4 to 3.5; symmetric drops the lowest one, giving -3.5. A negative fraction length scales
// up: "fixed:8:-3" turns -128 and 127 into -1024 and 1016. Unsigned "ufixed:4:2" runs from 0 to 15
// / 4 = 3.75.
TEST(QuantizerFormatTest, PrecisionAndRangeOfEachFormat) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* text;
        // For the floating modes this is word length minus exponent length: the sign bit is not
        // counted, but the implicit leading bit is. So "float:16:5" gives 11 and "float:100:15"
        // gives 85. Mode none reports 0.
        uint32_t precision;
        double min;
        // The largest finite value of the format, as a double. For "float:12:3" there are 8
        // fraction bits and a top exponent of 3, so it is (2 - 2^-8) * 2^3 = 15.96875. With 15
        // exponent bits the limit lies far beyond the double range and becomes infinity.
        double max;
    } cases[] = {
        {"fixed:4:1", 4, -4.0, 3.5},
        {"fixed:4:1:floor:symmetric", 4, -3.5, 3.5},
        {"ufixed:4:2", 4, 0.0, 3.75},
        {"fixed:8:-3", 8, -1024.0, 1016.0},
        {"fixed:1:0", 1, -1.0, 0.0},
        {"fixed:80:70", 80, -512.0, 512.0},  // (2^79 - 1) * 2^-70 rounds to 512 as a double
        {"fixed:16:2000", 16, -0.0, 0.0},    // beyond the double range both ends round to zero
        {"float:16:5", 11, -65504.0, 65504.0},
        {"float:12:3", 9, -15.96875, 15.96875},
        {"half", 11, -65504.0, 65504.0},
        {"single", 24, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)},
        {"double", 53, -DBL_MAX, DBL_MAX},
        {"float:100:15", 85, -inf, inf},
        {"none", 0, -inf, inf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const FormatQuantizer quantizer(c.text);
        EXPECT_EQ(quantizer.precision, c.precision);
        // The counter must start at zero; nothing has been quantized yet at this point.
        EXPECT_EQ(quantizer.counter, 0);
        // Exact comparison is intended: the finite limits in the table are exact doubles, and
        // equal infinities compare equal, whereas a tolerance would subtract them and give NaN. It
        // does not tell -0.0 from 0.0, so the sign of a zero limit is not checked.
        EXPECT_EQ(quantizer.rangeMin(), c.min);
        EXPECT_EQ(quantizer.rangeMax(), c.max);
    }
}

}  // namespace
}  // namespace kov
