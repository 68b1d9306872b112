// Stored integers of fixed-point formats: value <-> code for fixed and ufixed of any word length,
// their hex, binary and decimal texts, and the comparison of an RTL run with the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/export.hpp"
#include "host/number.hpp"
#include "runtime/quantizers.hpp"

namespace kov {

// A value or a code that the format cannot hold, or a text that is not a code. The message says
// what is wrong with the value and what is allowed; callers add where it came from.
class KOV_HOST_API CodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The integer layout of a fixed-point format: a value k * 2^-F is stored as the W-bit integer k,
// two's complement for fixed (k in [-2^(W-1), 2^(W-1) - 1]), plain binary for ufixed (k in
// [0, 2^W - 1]).
struct KOV_HOST_API CodeFormat {
    bool isSigned = true;
    int32_t wordLength = 16;     // W, 1 to 65,535
    int32_t fractionLength = 15;  // F, any integer

    // 64-bit words per stored pattern.
    size_t limbs() const { return (static_cast<size_t>(wordLength) + 63) / 64; }
    // Whether every code fits an int64_t.
    bool fitsInt64() const { return wordLength <= (isSigned ? 64 : 63); }
    // "fixed:W:F" or "ufixed:W:F".
    std::string text() const;
    bool operator==(const CodeFormat&) const = default;
};

// The code layout of a fixed or ufixed quantizer format; any other mode raises CodeError.
KOV_HOST_API CodeFormat codeFormatOf(const QuantizerFormat& format);
// The same from a quantizer text ("fixed:16:15", rounding and overflow modes allowed and ignored);
// a malformed text raises HostError, a format without codes CodeError.
KOV_HOST_API CodeFormat parseCodeFormat(std::string_view text);

// Codes of one format. Each is kept as its W-bit pattern (the two's-complement bits for fixed) in
// format.limbs() little-endian 64-bit words, the bits above W zero, so that equality and XOR are
// word operations at any width. Every setter checks the range and raises CodeError with the value
// in its message; nothing is ever wrapped.
class KOV_HOST_API CodeArray {
public:
    CodeArray() = default;
    CodeArray(const CodeFormat& format, size_t count);

    const CodeFormat& format() const { return format_; }
    size_t size() const { return count_; }
    const uint64_t* pattern(size_t index) const { return bits_.data() + index * format_.limbs(); }
    bool same(size_t index, const CodeArray& other, size_t otherIndex) const;

    void setInteger(size_t index, int64_t code);
    void setUnsigned(size_t index, uint64_t code);
    // A decimal integer, optionally signed: the code itself.
    void setDecimal(size_t index, std::string_view text);
    // Hex (base 16) or binary (base 2) digits of the stored pattern, at most W significant bits:
    // for fixed, a pattern with bit W-1 set is a negative code.
    void setPattern(size_t index, std::string_view digits, int base);
    // A value k * 2^-F in the range of the format, exactly.
    void setValue(size_t index, double value);
    void setNumber(size_t index, const number& value);

    // The code as an int64_t (format().fitsInt64() must hold).
    int64_t integer(size_t index) const;
    std::string decimal(size_t index) const;
    // The stored pattern in base 16 or 2, padded with zeros to the word length (ceil(W/4) hex digits,
    // W binary digits), without a prefix.
    std::string patternText(size_t index, int base) const;
    // The XOR of two patterns of the same format, as patternText writes one.
    std::string xorText(size_t index, const CodeArray& other, size_t otherIndex, int base) const;
    // The value k * 2^-F as the nearest double.
    double value(size_t index) const;
    // The value stored into `target`, rounded to nearest at its precision (exact when it has at
    // least W bits).
    void storeValue(size_t index, number& target) const;

private:
    uint64_t* patternOf(size_t index) { return bits_.data() + index * format_.limbs(); }

    CodeFormat format_;
    size_t count_ = 0;
    std::vector<uint64_t> bits_;
};

// What comparing an RTL output with the model found. The RTL output lags by `latency` samples:
// rtl[i + latency] is compared with golden[i].
struct CodeComparison {
    int64_t latency = 0;
    bool searched = false;          // latency found by search over 0..maxLatency
    int64_t maxLatency = 0;         // the bound of the search
    int64_t compared = 0;           // golden samples with an RTL sample to compare
    int64_t matches = 0;
    int64_t mismatches = 0;
    int64_t missing = 0;            // golden samples past the end of the RTL output
    int64_t extra = 0;              // RTL samples past the end of the golden output
    std::vector<int64_t> firstMismatches;  // golden sample indices, in order, at most the number asked
    bool allMatch() const { return mismatches == 0 && missing == 0; }
};

// Compares two code arrays of the same format. With a latency, that one; without, the lag in
// 0..maxLatency with the most matches (the smallest such lag on a tie). `reported` bounds
// firstMismatches.
KOV_HOST_API CodeComparison compareCodes(const CodeArray& rtl, const CodeArray& golden,
                                         std::optional<int64_t> latency, int64_t maxLatency,
                                         size_t reported);

}  // namespace kov
