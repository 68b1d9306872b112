// The double-mode quantization of one value and the bookkeeping of statistics: the one-value step
// of every rule, which the batch and register paths fall back to where their vector step does not
// cover a value.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "host/quantizer_rule.hpp"

namespace kov {

// What happened to one value.
enum QuantizeFlag : unsigned {
    inexactFlag = 1u,           // the rounding step changed the value
    underflowFlag = 2u,         // a finite nonzero value rounded to an in-range zero
    positiveOverflowFlag = 4u,  // rounded value above the range, or +Inf in a fixed mode
    negativeOverflowFlag = 8u,  // rounded value below the range, or -Inf in a fixed mode
    nanOverflowFlag = 16u,      // NaN in a fixed mode
};
constexpr unsigned overflowFlags = positiveOverflowFlag | negativeOverflowFlag | nanOverflowFlag;

struct Outcome {
    double value;
    unsigned flags;
};

// Where the part of a non-negative value above its floor lies.
enum class Fraction : uint8_t { zero, belowHalf, half, aboveHalf };

// Whether rounding takes a magnitude with this fraction from its floor up by one unit; `negative`
// is the sign of the value, `floorIsOdd` the parity of the floor of its magnitude.
inline bool roundsUp(RoundMode mode, bool negative, Fraction fraction, bool floorIsOdd) {
    if (fraction == Fraction::zero) return false;
    const bool tie = fraction == Fraction::half;
    const bool above = fraction == Fraction::aboveHalf;
    switch (mode) {
        case RoundMode::floor: return negative;
        case RoundMode::ceil: return !negative;
        case RoundMode::fix: return false;
        case RoundMode::away: return true;
        case RoundMode::round: return above || tie;
        case RoundMode::nearest: return above || (tie && !negative);
        case RoundMode::halfdown: return above || (tie && negative);
        case RoundMode::halfzero: return above;
        case RoundMode::convergent: return above || (tie && floorIsOdd);
        case RoundMode::halfodd: return above || (tie && !floorIsOdd);
    }
    return false;
}

// 2^exponent as a double, for -1074 <= exponent <= 1023.
constexpr double powerOfTwo(int exponent) {
    return exponent >= -1022
               ? std::bit_cast<double>(static_cast<uint64_t>(exponent + 1023) << 52)
               : std::bit_cast<double>(uint64_t{1} << (exponent + 1074));
}

// fixed/ufixed on a double, for formats with W <= 62 and -1022 <= F <= 1022.
//
// s = |x| * 2^F is exact except below 2^-1022 (then s < 1/2, and only x != 0 matters) and except at
// double overflow (then the true s is at least 2^1024, a multiple of 2^972: an integer far outside
// the range whose residue modulo 2^W is 0). Below 2^63 the floor of s is an exact int64 and s minus
// its floor is an exact double; at or above 2^63 s is an integer outside the range.
inline Outcome quantizeFixedDouble(const QuantizerRule& c, double x) {
    if (std::isnan(x)) return {0.0, nanOverflowFlag};
    if (std::isinf(x)) {
        return x > 0 ? Outcome{c.highValue, positiveOverflowFlag}
                     : Outcome{c.lowValue, negativeOverflowFlag};
    }
    const bool negative = std::signbit(x);
    const double scaled = std::fabs(x) * c.scale;
    uint64_t magnitude = 0;
    unsigned flags = 0;
    int64_t code = 0;
    bool outside = false;
    if (scaled < 0x1p63) {
        Fraction fraction = Fraction::zero;
        if (scaled < 0.5) {
            fraction = x != 0 ? Fraction::belowHalf : Fraction::zero;
        } else {
            const auto floor = static_cast<int64_t>(scaled);  // scaled < 2^63: one truncation
            magnitude = static_cast<uint64_t>(floor);
            const double part = scaled - static_cast<double>(floor);
            fraction = part == 0.0   ? Fraction::zero
                       : part < 0.5  ? Fraction::belowHalf
                       : part == 0.5 ? Fraction::half
                                     : Fraction::aboveHalf;
        }
        if (fraction != Fraction::zero) flags |= inexactFlag;
        if (roundsUp(c.round, negative, fraction, (magnitude & 1u) != 0)) ++magnitude;
        if (magnitude == 0 && x != 0) flags |= underflowFlag;
        code = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        outside = code > c.high || code < c.low;
    } else {
        // An integer of at least 2^63: only its residue modulo 2^W is still needed.
        const uint64_t bits = std::bit_cast<uint64_t>(scaled);
        const int shift = static_cast<int>(bits >> 52) - 1075;
        magnitude = shift >= 64 ? 0 : (((bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52)) << shift);
        outside = true;
    }
    if (!outside) return {static_cast<double>(code) * c.unscale, flags};

    flags |= negative ? negativeOverflowFlag : positiveOverflowFlag;
    switch (c.overflow) {
        case OverflowMode::saturate:
        case OverflowMode::symmetric:
        case OverflowMode::inf:
        case OverflowMode::error: return {negative ? c.lowValue : c.highValue, flags};
        case OverflowMode::zero: return {0.0, flags};
        case OverflowMode::wrap: break;
    }
    uint64_t residue = (negative ? uint64_t{0} - magnitude : magnitude) & c.wrapMask;
    code = static_cast<int64_t>(residue);
    if (c.signedWrap && residue > (c.wrapMask >> 1)) code -= static_cast<int64_t>(c.wrapMask) + 1;
    return {static_cast<double>(code) * c.unscale, flags};
}

// A floating format inside IEEE double (E <= 11, t <= 52) on a double. |x| = M * 2^e with M an
// integer of at most 53 bits; the significand is rounded at the quantum 2^q of x's binade (or of
// the subnormal range), that is M shifted right by q - e >= 0 bits, on integers.
inline Outcome quantizeFloatingDouble(const QuantizerRule& c, double x) {
    if (!std::isfinite(x) || x == 0) return {x, 0};
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const uint64_t fractionField = bits & ((uint64_t{1} << 52) - 1);
    const uint64_t significand = biased == 0 ? fractionField : fractionField | (uint64_t{1} << 52);
    const int lowExponent = biased == 0 ? -1074 : biased - 1075;
    const int binade = lowExponent + static_cast<int>(std::bit_width(significand)) - 1;
    const int quantum = std::max(binade, c.minExponent) - c.fractionBits;
    const int shift = quantum - lowExponent;

    uint64_t magnitude = 0;
    Fraction fraction = Fraction::belowHalf;
    if (shift == 0) {
        magnitude = significand;
        fraction = Fraction::zero;
    } else if (shift <= 53) {
        magnitude = significand >> shift;
        const uint64_t rest = significand & ((uint64_t{1} << shift) - 1);
        const uint64_t half = uint64_t{1} << (shift - 1);
        fraction = rest == 0      ? Fraction::zero
                   : rest < half  ? Fraction::belowHalf
                   : rest == half ? Fraction::half
                                  : Fraction::aboveHalf;
    }
    unsigned flags = fraction != Fraction::zero ? inexactFlag : 0u;
    if (roundsUp(c.round, negative, fraction, (magnitude & 1u) != 0)) ++magnitude;
    if (magnitude == 0) return {negative ? -0.0 : 0.0, flags | underflowFlag};

    const double rounded = static_cast<double>(magnitude) * powerOfTwo(quantum);
    if (rounded <= c.maxFinite) return {negative ? -rounded : rounded, flags};
    flags |= negative ? negativeOverflowFlag : positiveOverflowFlag;
    const double end = c.overflow == OverflowMode::inf ? std::numeric_limits<double>::infinity()
                                                       : c.maxFinite;
    return {negative ? -end : end, flags};
}

// Whether a rule has the vector step of lanes.hpp: none, a floating format inside IEEE double, or
// fixed point with both ends of the code range exact in a double (codes are compared as doubles;
// fixed up to 54 bits, ufixed up to 53) and, for wrap, a modulus 2^W of at most 52 bits.
inline bool hasVectorStep(const QuantizerRule& rule) {
    if (rule.kind == QuantizerRule::Kind::none || rule.kind == QuantizerRule::Kind::floating) return true;
    if (rule.kind != QuantizerRule::Kind::fixed) return false;
    const auto exact = [](int64_t code) { return static_cast<int64_t>(static_cast<double>(code)) == code; };
    if (!exact(rule.low) || !exact(rule.high)) return false;
    return rule.overflow != OverflowMode::wrap || rule.wrapMask < (uint64_t{1} << 52);
}

// A value seen before quantization: NaN is never the min or the max, and a zero counts as +0, so
// that min and max do not depend on the order in which -0 and +0 arrive.
inline void noteInput(QuantizerStatistics& statistics, double seen) {
    if (std::isnan(seen)) return;
    const double input = seen + 0.0;
    if (!statistics.seen) {
        statistics.seen = true;
        statistics.min = input;
        statistics.max = input;
    } else {
        statistics.min = std::min(statistics.min, input);
        statistics.max = std::max(statistics.max, input);
    }
}

// What happened to one value, without the operation itself and the counter.
inline void noteFlags(QuantizerStatistics& statistics, unsigned flags) {
    if ((flags & overflowFlags) != 0) {
        ++statistics.overflows;
        if ((flags & positiveOverflowFlag) != 0) ++statistics.positiveOverflows;
        if ((flags & negativeOverflowFlag) != 0) ++statistics.negativeOverflows;
    }
    if ((flags & underflowFlag) != 0) ++statistics.underflows;
    if ((flags & inexactFlag) != 0) ++statistics.inexact;
}

// Counted modulo 2^32 and read as int32_t: a wrap, never a signed overflow.
inline void addOverflows(int32_t& counter, uint64_t overflows) {
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(overflows));
}

// Adds the counts of `more` (not its operations, min and max) to `into`.
inline void addCounts(QuantizerStatistics& into, const QuantizerStatistics& more) {
    into.overflows += more.overflows;
    into.positiveOverflows += more.positiveOverflows;
    into.negativeOverflows += more.negativeOverflows;
    into.underflows += more.underflows;
    into.inexact += more.inexact;
}

// Adds what a batch or a kernel saw to a quantizer's statistics and counter.
inline void addTally(QuantizerStatistics& statistics, int32_t& counter, const QuantizerStatistics& tally) {
    statistics.operations += tally.operations;
    addCounts(statistics, tally);
    if (tally.seen) {
        noteInput(statistics, tally.min);
        noteInput(statistics, tally.max);
    }
    addOverflows(counter, tally.overflows);
}

// One quantize call.
inline void record(QuantizerStatistics& statistics, int32_t& counter, double input, unsigned flags) {
    ++statistics.operations;
    noteInput(statistics, input);
    noteFlags(statistics, flags);
    if ((flags & overflowFlags) != 0) addOverflows(counter, 1);
}

}  // namespace kov
