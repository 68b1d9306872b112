// The exact quantization of MPFR values: the reference that every faster path is tested against,
// and the path of every value that no faster path covers. Results are decided on the exact value,
// on scaled integers with GMP where MPFR's own rounding modes do not offer the rule.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include <gmp.h>
#include <mpfr.h>

#include "runtime/quantize/scalar.hpp"
#include "runtime/quantizers.hpp"

namespace kov {

// Owners of MPFR and GMP values.
struct MpfrValue {
    explicit MpfrValue(mpfr_prec_t precision) { mpfr_init2(value, std::max<mpfr_prec_t>(precision, MPFR_PREC_MIN)); }
    ~MpfrValue() { mpfr_clear(value); }
    MpfrValue(const MpfrValue&) = delete;
    MpfrValue& operator=(const MpfrValue&) = delete;
    mpfr_t value;
};

struct MpzValue {
    MpzValue() { mpz_init(value); }
    ~MpzValue() { mpz_clear(value); }
    MpzValue(const MpzValue&) = delete;
    MpzValue& operator=(const MpzValue&) = delete;
    mpz_t value;
};

inline bool isFixedPoint(QuantizerMode mode) { return mode == QuantizerMode::fixed || mode == QuantizerMode::ufixed; }
inline int32_t fractionBits(const QuantizerFormat& format) { return format.wordLength - format.exponentLength - 1; }
inline int64_t maxExponent(const QuantizerFormat& format) { return (int64_t{1} << (format.exponentLength - 1)) - 1; }

// The codes of a fixed format: [low, high], low = -high for symmetric.
void fixedCodeRange(const QuantizerFormat& format, mpz_ptr low, mpz_ptr high);
// The largest finite value of a floating format, rounded to the precision of `out`.
void setMaxFinite(const QuantizerFormat& format, mpfr_ptr out, bool negative);

// The format applied to x, exactly. Writes the result into `out` (which may be `x`) unless the
// value overflows in error mode; returns the flags of scalar.hpp.
KOV_HOST_API unsigned quantizeExact(const QuantizerFormat& format, mpfr_srcptr x, mpfr_ptr out);

// A shorter path for fixed formats with a rounding MPFR has and an overflow rule that clamps or
// zeroes, on multiple-precision values: MPFR operations only, each exact. The ends of the range as
// MPFR values.
struct MpfrFixedRule {
    mpfr_t low;   // the lowest code, exact
    mpfr_t high;  // the highest code, exact
    mpfr_rnd_t rounding;
    long fraction;  // F
    MpfrFixedRule(const QuantizerFormat& format, mpfr_rnd_t rule);
    ~MpfrFixedRule();
    MpfrFixedRule(const MpfrFixedRule&) = delete;
    MpfrFixedRule& operator=(const MpfrFixedRule&) = delete;
};

// The limits of the format's values that isFormatValue tests against.
FormatValueLimits formatValueLimits(const QuantizerFormat& format);

// Whether the regular MPFR value x is a multiple of 2^quantum, where 2^(exponent - 1) <= |x| <
// 2^exponent: x = odd * 2^lowest with lowest >= quantum. The precision bounds the lowest set bit;
// where that bound does not decide, the significand bits of weight below 2^quantum are looked at,
// from the lowest limb up (the limbs of x hold |x| * 2^(64 * limbs - exponent)).
[[gnu::always_inline]] inline bool isMultipleOfPowerOfTwo(mpfr_srcptr x, int64_t exponent, int64_t quantum) {
    static_assert(GMP_NUMB_BITS == 64, "significand bits are counted in 64-bit limbs");
    const int64_t precision = mpfr_get_prec(x);
    if (exponent - precision >= quantum) return true;
    const int64_t bits = static_cast<int64_t>((static_cast<uint64_t>(precision) - 1) / 64 + 1) * 64;
    // Bits 0 .. below - 1 of the significand weigh less than 2^quantum; below > 0 here.
    const int64_t below = quantum - exponent + bits;
    if (below >= bits) return false;  // |x| < 2^quantum
    const auto* limbs = static_cast<const mp_limb_t*>(mpfr_custom_get_significand(x));
    const uint64_t whole = static_cast<uint64_t>(below) / 64;
    for (uint64_t i = 0; i < whole; ++i) {
        if (limbs[i] != 0) return false;
    }
    const auto rest = static_cast<unsigned>(static_cast<uint64_t>(below) % 64);
    return rest == 0 || (limbs[whole] & ((uint64_t{1} << rest) - 1)) == 0;
}

// Whether quantizing the regular (finite, nonzero) MPFR value x in the format of `limits` leaves it
// as it is and flags nothing: x is a value of the format inside its range, so nothing rounds,
// overflows or underflows. Fixed point: the code x * 2^F is an integer of magnitude below 2^(W-1)
// (signed) or 2^W (unsigned, x positive), which every overflow rule's range holds. Floating: a
// multiple of the quantum of its binade (or of the subnormal range), in a binade of the format.
// Integer arithmetic on the exponent and the significand only, no MPFR operation.
[[gnu::always_inline]] inline bool isFormatValue(const FormatValueLimits& limits, mpfr_srcptr x) {
    const int64_t exponent = mpfr_get_exp(x);  // 2^(exponent - 1) <= |x| < 2^exponent
    if (exponent > limits.highExponent || (limits.positiveOnly && mpfr_signbit(x) != 0)) return false;
    const int64_t quantum = limits.floating ? std::max(exponent - 1 - limits.fractionBits, limits.subnormalQuantum)
                                            : limits.fixedQuantum;
    return isMultipleOfPowerOfTwo(x, exponent, quantum);
}

// The key of the magnitude of a regular MPFR value: of two keys, the smaller is of the smaller
// magnitude wherever the other's magnitude has at most 64 significant bits (as a double's has).
// MPFR's significand is normalised: its top limb holds the leading bits.
[[gnu::always_inline]] inline MagnitudeKey magnitudeKey(mpfr_srcptr x) {
    static_assert(GMP_NUMB_BITS == 64, "the leading bits of x are one limb");
    const auto* limbs = static_cast<const mp_limb_t*>(mpfr_custom_get_significand(x));
    const uint64_t leading = limbs[(static_cast<uint64_t>(mpfr_get_prec(x)) - 1) / GMP_NUMB_BITS];
    __extension__ using Unsigned = unsigned __int128;
    return static_cast<MagnitudeKey>((static_cast<Unsigned>(mpfr_get_exp(x)) << 64) | leading);
}

// Makes `bracket` from the seen, min and max of `statistics`.
void remakeBracket(StatisticsBracket& bracket, const QuantizerStatistics& statistics);

// Whether `bracket` was made from the seen, min and max `statistics` hold now.
[[gnu::always_inline]] inline bool bracketIsCurrent(const StatisticsBracket& bracket,
                                                    const QuantizerStatistics& statistics) {
    return statistics.seen == bracket.seen && std::bit_cast<uint64_t>(statistics.min) == bracket.minBits &&
           std::bit_cast<uint64_t>(statistics.max) == bracket.maxBits;
}

// Whether the min and max that a current `bracket` was made from bracket the regular MPFR value x
// strictly, so that x as the nearest double would change neither (rounding keeps min <= x <= max,
// the ends being doubles). Exact where it says yes, and no where the keys leave it open (equal
// leading bits); then the caller converts x. The sign of x, as random as the values, only picks
// the keys.
[[gnu::always_inline]] inline bool bracketHolds(const StatisticsBracket& bracket, mpfr_srcptr x) {
    const MagnitudeKey key = magnitudeKey(x);
    const int side = mpfr_signbit(x) != 0 ? 1 : 0;
    return (key > bracket.lower[side]) & (key < bracket.upper[side]);
}

// As bracketHolds, with `bracket` remade first if the statistics have changed since it was made.
inline bool statisticsBracket(StatisticsBracket& bracket, const QuantizerStatistics& statistics, mpfr_srcptr x) {
    if (!bracketIsCurrent(bracket, statistics)) remakeBracket(bracket, statistics);
    return bracketHolds(bracket, x);
}

// The rounding rules MPFR has itself.
bool mpfrRounding(RoundMode mode, mpfr_rnd_t* rule);

// fixed/ufixed on a regular (finite, nonzero) MPFR value in place; same flags as quantizeExact
// for saturate, symmetric and zero.
unsigned quantizeFixedMpfr(const MpfrFixedRule& c, OverflowMode overflow, mpfr_ptr x);

}  // namespace kov
