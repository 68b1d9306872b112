// The plain records a quantizer and a plug-in exchange: the rounding and overflow vocabulary, the
// rule of a format on doubles, and what a quantizer has seen.
#pragma once

#include <cstdint>

namespace kov {

enum class RoundMode { floor, ceil, fix, away, round, nearest, halfdown, halfzero, convergent, halfodd };

enum class OverflowMode { saturate, wrap, symmetric, zero, error, inf };

// A format's rule on double-mode values, computed once from the format so that quantizing a double
// allocates nothing and divides nothing. Every path that quantizes doubles reads this one record.
struct QuantizerRule {
    enum class Kind : uint8_t {
        fixed,     // fixed/ufixed with W <= 62 and -1022 <= F <= 1022: int64 arithmetic
        floating,  // floating formats inside IEEE double (E <= 11, fraction bits <= 52)
        exact,     // any other format: the exact algorithm on a copy, rounded back to a double
        none,      // the value unchanged
    };
    Kind kind = Kind::none;
    // fixed: scale = 2^F, unscale = 2^-F; codes low..high are in range (symmetric: low = -high);
    // wrap reduces a code modulo 2^W (wrapMask = 2^W - 1), into [-2^(W-1), 2^(W-1) - 1] when
    // signedWrap.
    double scale = 1.0;
    double unscale = 1.0;
    int64_t low = 0;
    int64_t high = 0;
    uint64_t wrapMask = 0;
    bool signedWrap = false;
    // The values that +Inf and -Inf become (the ends of the range produced).
    double highValue = 0.0;
    double lowValue = 0.0;
    // floating: t fraction bits, normal exponents minExponent..maxExponent.
    int32_t fractionBits = 0;
    int32_t minExponent = 0;
    int32_t maxExponent = 0;
    double maxFinite = 0.0;
    RoundMode round = RoundMode::floor;
    OverflowMode overflow = OverflowMode::saturate;
};

// A fixed-point format for a kernel that quantizes multiple-precision values itself, as scaled
// integers: W-bit codes (signed: -2^(W-1) .. 2^(W-1) - 1, -high .. high for symmetric; unsigned:
// 0 .. 2^W - 1) of F fraction bits.
struct FixedPointRule {
    int32_t wordLength = 0;
    int32_t fractionLength = 0;
    bool isSigned = true;
    RoundMode round = RoundMode::floor;
    OverflowMode overflow = OverflowMode::saturate;
};

// What a quantizer has seen since it was made or last reset; also what a batch or a kernel that
// applied a rule itself hands back to be added.
struct QuantizerStatistics {
    uint64_t operations = 0;          // quantize calls
    uint64_t overflows = 0;           // rounded value outside the range, or NaN/Inf in a fixed mode
    uint64_t positiveOverflows = 0;   // of those, above the range (+Inf included)
    uint64_t negativeOverflows = 0;   // of those, below the range (-Inf included); NaN is neither
    uint64_t underflows = 0;          // finite nonzero input rounded to an in-range zero
    uint64_t inexact = 0;             // calls whose rounding step changed the value
    bool seen = false;                // whether min and max hold a value
    double min = 0.0;                 // smallest non-NaN input, as the nearest double (zeros as +0)
    double max = 0.0;                 // largest non-NaN input, as the nearest double (zeros as +0)
};

}  // namespace kov
