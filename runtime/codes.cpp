// Stored integers of fixed-point formats: exact conversions on 64-bit words up to 64 bits, on GMP
// integers and MPFR values above.
#include "runtime/codes.hpp"

#include <gmp.h>
#include <mpfr.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "runtime/number_access.hpp"
#include "runtime/printable_text.hpp"

namespace kov {
namespace {

// Converts between fixed-point codes, numbers and text, and compares two arrays of codes. A code
// is kept as a two's complement pattern of W bits in 64-bit words, lowest word first, with the
// bits above W zero; the setters keep that form, so same() can compare plain words. Formats up to
// 64 bits mostly use word arithmetic, while wider ones pass through Integer and Real with
// loadCode() and storeCode(). The setters check before they write, so a CodeError leaves the
// earlier pattern in place. compareCodes() lines up two such arrays by latency and counts the
// differences.
constexpr size_t quotedLength = 40;

std::string quoted(std::string_view text) {
    std::string result = "'";
    // The cut comes before printableText(), so the limit counts characters of the input, not of
    // the printable form.
    result += printableText(text.substr(0, quotedLength));
    if (text.size() > quotedLength) result += "...";
    return result + "'";
}

std::string shortestText(double value) {
    char buffer[32];
    // Without a precision, to_chars writes the fewest digits that read back as the same double.
    // That is at most 24 characters, so the buffer suffices and the error code needs no check.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// RAII owners of GMP and MPFR values, so that a CodeError thrown between init and clear frees them.
struct Integer {
    mpz_t value;
    Integer() { mpz_init(value); }
    ~Integer() { mpz_clear(value); }
    // A member-wise copy of an mpz_t would share its limbs and free them twice, so copying is
    // ruled out here and in Real.
    Integer(const Integer&) = delete;
    Integer& operator=(const Integer&) = delete;
};

struct Real {
    mpfr_t value;
    // Raised to MPFR_PREC_MIN because mpfr_init2 accepts no smaller precision.
    explicit Real(mpfr_prec_t precision) { mpfr_init2(value, std::max<mpfr_prec_t>(precision, MPFR_PREC_MIN)); }
    ~Real() { mpfr_clear(value); }
    Real(const Real&) = delete;
    Real& operator=(const Real&) = delete;
};

// Shifting a 64-bit word by 64 is undefined, so full width is a case of its own. lowMask(8) is
// 255; lowMask(0) is 0, the highest code of a signed one-bit format.
uint64_t lowMask(int32_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// The range of the codes as text: decimal up to 64 bits, powers of two above.
std::string codeRangeText(const CodeFormat& format) {
    const int32_t w = format.wordLength;
    if (w <= 64) {
        if (format.isSigned) {
            const auto high = static_cast<int64_t>(lowMask(w - 1));
            // Written as -high - 1 to reach the lowest code without overflow: at 64 bits high is
            // 2^63 - 1 and the result is -2^63. For 8 bits the text is [-128, 127].
            return "[" + std::to_string(-high - 1) + ", " + std::to_string(high) + "]";
        }
        return "[0, " + std::to_string(lowMask(w)) + "]";
    }
    if (format.isSigned) {
        return "[-2^" + std::to_string(w - 1) + ", 2^" + std::to_string(w - 1) + " - 1]";
    }
    return "[0, 2^" + std::to_string(w) + " - 1]";
}

QuantizerFormat quantizerFormatOf(const CodeFormat& format) {
    QuantizerFormat result = defaultQuantizerFormat(format.isSigned ? QuantizerMode::fixed : QuantizerMode::ufixed);
    result.wordLength = format.wordLength;
    result.fractionLength = format.fractionLength;
    return result;
}

[[noreturn]] void failValueRange(const CodeFormat& format, double value) {
    const FormatQuantizer range(quantizerFormatOf(format));
    throw CodeError("value " + shortestText(value) + " is outside the range [" + shortestText(range.rangeMin()) +
                    ", " + shortestText(range.rangeMax()) + "] of " + format.text());
}

[[noreturn]] void failStep(const CodeFormat& format, double value) {
    // The fraction length is widened before its sign changes, since the negative of INT32_MIN does
    // not fit 32 bits. A fraction length of 15 is shown as 2^-15.
    throw CodeError("value " + shortestText(value) + " is not a multiple of 2^" +
                    std::to_string(-static_cast<int64_t>(format.fractionLength)) + ", the step of " + format.text());
}

// The signed code of a pattern.
void loadCode(const CodeFormat& format, const uint64_t* pattern, mpz_ptr code) {
    mpz_import(code, format.limbs(), -1, sizeof(uint64_t), 0, 0, pattern);
    // A set top bit means a negative code, so 2^W is taken off: the 8-bit pattern 0xF0 is imported
    // as 240 and becomes 240 - 256 = -16.
    if (format.isSigned && mpz_tstbit(code, static_cast<mp_bitcnt_t>(format.wordLength - 1)) != 0) {
        Integer power;
        mpz_ui_pow_ui(power.value, 2, static_cast<unsigned long>(format.wordLength));
        mpz_sub(code, code, power.value);
    }
}

bool codeInRange(const CodeFormat& format, mpz_srcptr code) {
    const auto w = static_cast<mp_bitcnt_t>(format.wordLength);
    if (!format.isSigned) return mpz_sgn(code) >= 0 && mpz_sizeinbase(code, 2) <= w;
    if (mpz_sgn(code) >= 0) return mpz_sizeinbase(code, 2) <= w - 1;
    // -2^(W-1) <= code < 0  <=>  |code| - 1 < 2^(W-1)
    Integer magnitude;
    mpz_neg(magnitude.value, code);
    // Taking 1 off the magnitude makes room for the one extra negative code. In 8 bits, -128 gives
    // 127, which fits 7 bits, while -129 gives 128, which needs 8 and is refused. For -1 the
    // result is 0, tested apart because mpz_sizeinbase reports one digit for zero.
    mpz_sub_ui(magnitude.value, magnitude.value, 1);
    return mpz_sgn(magnitude.value) == 0 || mpz_sizeinbase(magnitude.value, 2) <= w - 1;
}

// Stores a signed code as its pattern; `what` names the code in the message ("code 70000").
void storeCode(const CodeFormat& format, mpz_srcptr code, uint64_t* pattern, const std::string& what) {
    if (!codeInRange(format, code)) {
        throw CodeError(what + " is outside the range " + codeRangeText(format) + " of the codes of " + format.text());
    }
    Integer bits;
    mpz_set(bits.value, code);
    // mpz_export ignores the sign, so a negative code is first moved up by 2^W: -16 in 8 bits is
    // exported as 240.
    if (mpz_sgn(bits.value) < 0) {
        Integer power;
        mpz_ui_pow_ui(power.value, 2, static_cast<unsigned long>(format.wordLength));
        mpz_add(bits.value, bits.value, power.value);
    }
    // mpz_export writes just the words the value needs, and none for zero, so words left from an
    // earlier code must be cleared first.
    std::fill(pattern, pattern + format.limbs(), 0);
    mpz_export(pattern, nullptr, -1, sizeof(uint64_t), 0, 0, bits.value);
}

// A value held by MPFR: its code when it is an exact multiple of 2^-F in range.
void storeReal(const CodeFormat& format, mpfr_srcptr value, uint64_t* pattern) {
    useWideMpfrExponentRange();
    const double shown = mpfr_get_d(value, MPFR_RNDN);
    if (!mpfr_number_p(value)) {
        throw CodeError("value " + std::string(mpfr_nan_p(value) ? "nan" : shown > 0 ? "inf" : "-inf") +
                        " has no code in " + format.text());
    }
    // The value's own precision is enough, because scaling by a power of two changes the exponent
    // and not the digits. The integer test therefore judges the value itself and not a rounded
    // copy.
    Real scaled(mpfr_get_prec(value));
    mpfr_mul_2si(scaled.value, value, format.fractionLength, MPFR_RNDN);
    if (!mpfr_integer_p(scaled.value)) failStep(format, shown);
    Integer code;
    mpfr_get_z(code.value, scaled.value, MPFR_RNDN);
    // Tested ahead of storeCode() so that the message gives the value and the range of values
    // instead of codes. The same test inside storeCode() then passes, which is why it gets an
    // empty name.
    if (!codeInRange(format, code.value)) failValueRange(format, shown);
    storeCode(format, code.value, pattern, "");
}

// The value k * 2^-F of a pattern, exactly, into `value` of at least W bits.
void loadValue(const CodeFormat& format, const uint64_t* pattern, mpfr_ptr value) {
    useWideMpfrExponentRange();
    Integer code;
    loadCode(format, pattern, code.value);
    mpfr_set_z(value, code.value, MPFR_RNDN);
    mpfr_mul_2si(value, value, -format.fractionLength, MPFR_RNDN);
}

// ceil(W / 4) hex or W binary digits of a W-bit pattern.
std::string patternDigits(const uint64_t* pattern, int32_t wordLength, int base) {
    const int bitsPerDigit = base == 16 ? 4 : 1;
    const int32_t digits = (wordLength + bitsPerDigit - 1) / bitsPerDigit;
    std::string text(static_cast<size_t>(digits), '0');
    for (int32_t d = 0; d < digits; ++d) {
        unsigned digit = 0;
        for (int b = 0; b < bitsPerDigit; ++b) {
            const int64_t bit = int64_t{d} * bitsPerDigit + b;
            // The top hex digit may reach past the word: in a 10-bit pattern the third digit
            // covers bits 8 to 11, and bits 10 and 11 count as 0.
            if (bit < wordLength && ((pattern[bit / 64] >> (bit % 64)) & 1) != 0) digit |= 1u << b;
        }
        text[static_cast<size_t>(digits - 1 - d)] = "0123456789abcdef"[digit];
    }
    return text;
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Larger than either base, so a single comparison with the base refuses foreign characters
    // and, for binary, the digits 2 to f as well.
    return 99;
}

}  // namespace

std::string CodeFormat::text() const {
    return std::string(isSigned ? "fixed:" : "ufixed:") + std::to_string(wordLength) + ":" +
           std::to_string(fractionLength);
}

CodeFormat codeFormatOf(const QuantizerFormat& format) {
    if (format.mode != QuantizerMode::fixed && format.mode != QuantizerMode::ufixed) {
        throw CodeError("the quantizer " + quantizerFormatText(format) +
                        " stores no integer codes; codes need a fixed or ufixed format such as fixed:16:15");
    }
    return CodeFormat{format.mode == QuantizerMode::fixed, format.wordLength, format.fractionLength};
}

CodeFormat parseCodeFormat(std::string_view text) { return codeFormatOf(parseQuantizerFormat(text)); }

CodeArray::CodeArray(const CodeFormat& format, size_t count)
    : format_(format), count_(count), bits_(count * format.limbs(), 0) {}

bool CodeArray::same(size_t index, const CodeArray& other, size_t otherIndex) const {
    // Whole words are compared, which relies on the bits above the word length being zero in both
    // arrays. The formats must agree; compareCodes() checks that before it gets here.
    return std::equal(pattern(index), pattern(index) + format_.limbs(), other.pattern(otherIndex));
}

void CodeArray::setInteger(size_t index, int64_t code) {
    const int32_t w = format_.wordLength;
    if (w <= 64) {
        // A signed 64-bit format holds every int64_t, so the bounds apply to narrower ones:
        // lowMask(7) is 127, which gives -128 to 127 for 8 bits. The mask applied on storing then
        // drops the sign bits above the word, so -3 is stored as 253.
        const bool inRange = format_.isSigned
                                 ? (w == 64 || (code >= -static_cast<int64_t>(lowMask(w - 1)) - 1 &&
                                                code <= static_cast<int64_t>(lowMask(w - 1))))
                                 : (code >= 0 && static_cast<uint64_t>(code) <= lowMask(w));
        if (!inRange) {
            throw CodeError("code " + std::to_string(code) + " is outside the range " + codeRangeText(format_) +
                            " of the codes of " + format_.text());
        }
        *patternOf(index) = static_cast<uint64_t>(code) & lowMask(w);
        return;
    }
    Integer value;
    mpz_set_si(value.value, code);
    storeCode(format_, value.value, patternOf(index), "code " + std::to_string(code));
}

void CodeArray::setUnsigned(size_t index, uint64_t code) {
    // Larger codes do not fit the argument of setInteger() and go through GMP, even for a 64-bit
    // format: 2^63 is in range there when unsigned and refused when signed.
    if (code <= static_cast<uint64_t>(INT64_MAX)) {
        setInteger(index, static_cast<int64_t>(code));
        return;
    }
    Integer value;
    mpz_import(value.value, 1, -1, sizeof code, 0, 0, &code);
    storeCode(format_, value.value, patternOf(index), "code " + std::to_string(code));
}

void CodeArray::setDecimal(size_t index, std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw CodeError(quoted(text) + " is not an integer code; expected decimal digits with an optional sign");
    }
    int64_t narrow = 0;
    // Neither from_chars nor mpz_set_str takes a plus sign, so it is skipped for both; a minus
    // sign stays. The text is not empty here, since at least one digit was found.
    const char* start = text.data() + (text.front() == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(start, text.data() + text.size(), narrow);
    // The text is known to be an integer by now, so a failure means that it does not fit int64_t,
    // and GMP reads it instead.
    if (error == std::errc() && end == text.data() + text.size()) {
        setInteger(index, narrow);
        return;
    }
    Integer value;
    // mpz_set_str needs a terminated string, which a string_view does not promise, hence the copy.
    mpz_set_str(value.value, std::string(start, text.data() + text.size()).c_str(), 10);
    storeCode(format_, value.value, patternOf(index), "code " + quoted(text));
}

// Takes the digits as the raw bits of the word, without a sign: ff in an 8-bit signed format is
// the code -1. A short text is filled up with zeros and not sign-extended, so f there is 15.
void CodeArray::setPattern(size_t index, std::string_view digits, int base) {
    const char* name = base == 16 ? "hex" : "binary";
    const int bitsPerDigit = base == 16 ? 4 : 1;
    if (digits.empty()) throw CodeError(std::string("empty ") + name + " code");
    for (const char c : digits) {
        if (digitValue(c) >= base) {
            throw CodeError(quoted(digits) + " is not a " + name + " code; expected the digits " +
                            (base == 16 ? "0-9 and a-f" : "0 and 1") + (c == 'x' || c == 'X' || c == 'z' || c == 'Z'
                                                                            ? " (unknown bits x and z have no value)"
                                                                            : ""));
        }
    }
    std::string_view significant = digits;
    while (significant.size() > 1 && significant.front() == '0') significant.remove_prefix(1);
    // Counts from the highest set bit, so leading zeros cost nothing: 1ff has 4 * 2 + 1 = 9 bits
    // and is refused for 8-bit codes but accepted for 9-bit ones. A text of zeros is cut down to
    // one 0 and counts 0 bits.
    const int64_t bits = int64_t{bitsPerDigit} * static_cast<int64_t>(significant.size() - 1) +
                         std::bit_width(static_cast<unsigned>(digitValue(significant.front())));
    if (bits > format_.wordLength) {
        throw CodeError(std::string(name) + " code " + quoted(digits) + " has " + std::to_string(bits) +
                        " significant bits; the codes of " + format_.text() + " have " +
                        std::to_string(format_.wordLength));
    }
    uint64_t* pattern = patternOf(index);
    std::fill(pattern, pattern + format_.limbs(), 0);
    int64_t bit = 0;
    for (auto c = significant.rbegin(); c != significant.rend(); ++c, bit += bitsPerDigit) {
        // A digit never straddles two words, because 64 is a multiple of both 4 and 1. The bit
        // count checked above keeps the index within the pattern.
        pattern[bit / 64] |= static_cast<uint64_t>(digitValue(*c)) << (bit % 64);
    }
}

void CodeArray::setValue(size_t index, double value) {
    // NaN and infinities take the MPFR path at any word length, because storeReal() raises the
    // error for them. The 53 bits of precision hold a double exactly.
    if (format_.wordLength > 64 || !std::isfinite(value)) {
        Real held(53);
        mpfr_set_d(held.value, value, MPFR_RNDN);
        storeReal(format_, held.value, patternOf(index));
        return;
    }
    const double scaled = std::ldexp(value, format_.fractionLength);
    // With fraction length 2, 0.75 scales to 3 and passes, while 0.3 scales to 1.2 and is refused.
    // A nonzero value that ldexp underflows to 0 is far below the step, so it is refused too; one
    // that overflows to infinity is left to the range test.
    if ((value != 0.0 && scaled == 0.0) || (std::isfinite(scaled) && scaled != std::floor(scaled))) {
        failStep(format_, value);
    }
    const int32_t w = format_.wordLength;
    // Both bounds are powers of two and thus exact as doubles, whereas 2^63 - 1 would round up to
    // 2^63. The range test must come before the casts, which are undefined for a double outside
    // the integer type.
    const double low = format_.isSigned ? -std::ldexp(1.0, w - 1) : 0.0;
    const double high = std::ldexp(1.0, format_.isSigned ? w - 1 : w);  // excluded
    if (!(scaled >= low && scaled < high)) failValueRange(format_, value);
    // Casting a negative double straight to an unsigned type is undefined, so signed codes pass
    // through int64_t, whose conversion to unsigned wraps modulo 2^64.
    const uint64_t code = format_.isSigned ? static_cast<uint64_t>(static_cast<int64_t>(scaled))
                                           : static_cast<uint64_t>(scaled);
    *patternOf(index) = code & lowMask(w);
}

void CodeArray::setNumber(size_t index, const number& value) {
    if (!value.isMultiplePrecision()) {
        setValue(index, value.todouble());
        return;
    }
    // Handed over at its own precision: a detour through double could round a value that lies
    // between two codes onto one of them and hide the error.
    storeReal(format_, mpfrOf(value), patternOf(index));
}

// Reads just the lowest word, so the result is the code only when it fits int64_t; decimal() asks
// fitsInt64() first. A negative code narrower than 64 bits is extended by setting the bits above
// it: the 8-bit pattern 253 becomes -3.
int64_t CodeArray::integer(size_t index) const {
    const uint64_t bits = *pattern(index);
    const int32_t w = format_.wordLength;
    if (format_.isSigned && w < 64 && ((bits >> (w - 1)) & 1) != 0) return static_cast<int64_t>(bits | ~lowMask(w));
    return static_cast<int64_t>(bits);
}

std::string CodeArray::decimal(size_t index) const {
    if (format_.fitsInt64()) return std::to_string(integer(index));
    if (format_.wordLength == 64) return std::to_string(*pattern(index));
    Integer code;
    loadCode(format_, pattern(index), code.value);
    // mpz_sizeinbase counts neither the sign nor the terminator, hence the 2 extra characters. In
    // base 10 it may also be one too large, so the text is cut afterwards to the length really
    // written.
    std::string text(mpz_sizeinbase(code.value, 10) + 2, '\0');
    mpz_get_str(text.data(), 10, code.value);
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
}

std::string CodeArray::patternText(size_t index, int base) const {
    return patternDigits(pattern(index), format_.wordLength, base);
}

std::string CodeArray::xorText(size_t index, const CodeArray& other, size_t otherIndex, int base) const {
    std::vector<uint64_t> bits(format_.limbs());
    // A 1 marks a bit that differs: 0xA5 and 0xA1 give 04. The loop runs over the words of this
    // format, so the other array needs at least as many for each code.
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = pattern(index)[i] ^ other.pattern(otherIndex)[i];
    return patternDigits(bits.data(), format_.wordLength, base);
}

double CodeArray::value(size_t index) const {
    // A code of at most 53 bits converts to double exactly. A longer one is held in MPFR at W
    // bits, so that it is rounded once, to nearest, on the way out.
    if (format_.wordLength <= 53) return std::ldexp(static_cast<double>(integer(index)), -format_.fractionLength);
    Real held(format_.wordLength);
    loadValue(format_, pattern(index), held.value);
    return mpfr_get_d(held.value, MPFR_RNDN);
}

void CodeArray::storeValue(size_t index, number& target) const {
    if (!target.isMultiplePrecision()) {
        target = value(index);
        return;
    }
    // W bits hold the code exactly, so the one rounding is the final copy into the precision of
    // the target.
    Real held(format_.wordLength);
    loadValue(format_, pattern(index), held.value);
    mpfr_set(mpfrOf(target), held.value, MPFR_RNDN);
}

namespace {

int64_t matchesAt(const CodeArray& rtl, const CodeArray& golden, int64_t latency) {
    const auto rtlSize = static_cast<int64_t>(rtl.size());
    // Golden code i is paired with rtl code i + latency, so the pairs end with the shorter side. A
    // latency beyond the rtl codes gives a negative difference, clamped to no pairs.
    const int64_t compared = std::clamp<int64_t>(rtlSize - latency, 0, static_cast<int64_t>(golden.size()));
    int64_t matches = 0;
    for (int64_t i = 0; i < compared; ++i) {
        matches += rtl.same(static_cast<size_t>(i + latency), golden, static_cast<size_t>(i)) ? 1 : 0;
    }
    return matches;
}

}  // namespace

// With a latency given, compares at that offset alone; otherwise tries the lags from 0 up to
// maxLatency and keeps the one with the most matches. The argument reported limits the list of
// mismatch positions, not the counts.
CodeComparison compareCodes(const CodeArray& rtl, const CodeArray& golden, std::optional<int64_t> latency,
                            int64_t maxLatency, size_t reported) {
    if (!(rtl.format() == golden.format())) {
        throw CodeError("the codes compared have different formats, " + rtl.format().text() + " and " +
                        golden.format().text());
    }
    if (latency && *latency < 0) throw CodeError("latency " + std::to_string(*latency) + " is negative");
    if (maxLatency < 0) throw CodeError("the latency bound " + std::to_string(maxLatency) + " is negative");
    CodeComparison result;
    result.maxLatency = maxLatency;
    if (latency) {
        result.latency = *latency;
    } else {
        result.searched = true;
        int64_t best = -1;
        for (int64_t lag = 0; lag <= maxLatency; ++lag) {
            const int64_t matches = matchesAt(rtl, golden, lag);
            // Strictly greater, so the smallest lag wins a tie. Starting from -1 lets lag 0 be
            // taken even when nothing matches.
            if (matches > best) {
                best = matches;
                result.latency = lag;
            }
            if (lag >= static_cast<int64_t>(rtl.size())) break;  // nothing left to compare at larger lags
        }
    }
    const auto rtlSize = static_cast<int64_t>(rtl.size());
    const auto goldenSize = static_cast<int64_t>(golden.size());
    // With 10 rtl and 8 golden codes, latency 3 compares 7, leaves 1 golden code missing and none
    // extra; latency 1 compares all 8 and leaves 1 rtl code extra.
    result.compared = std::clamp<int64_t>(rtlSize - result.latency, 0, goldenSize);
    result.missing = goldenSize - result.compared;
    result.extra = std::max<int64_t>(0, rtlSize - result.latency - goldenSize);
    for (int64_t i = 0; i < result.compared; ++i) {
        if (rtl.same(static_cast<size_t>(i + result.latency), golden, static_cast<size_t>(i))) {
            ++result.matches;
        } else {
            ++result.mismatches;
            // Positions count golden codes; the rtl code in question is at i + latency.
            if (result.firstMismatches.size() < reported) result.firstMismatches.push_back(i);
        }
    }
    return result;
}

}  // namespace kov
