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

// Whether quantizing the regular (finite, nonzero) MPFR value x in the format leaves it as it is and
// flags nothing: x is a value of the format inside its range, so nothing rounds, overflows or
// underflows. x = odd * 2^lowest with 2^(exponent - 1) <= |x| < 2^exponent; only integer arithmetic
// on the exponent and the lowest set bit, no MPFR operation.
[[gnu::always_inline]] inline bool isFormatValue(const QuantizerFormat& format, mpfr_srcptr x) {
    const int64_t exponent = mpfr_get_exp(x);
    // The lowest bit the precision allows bounds the lowest set bit; looking for that one costs a
    // scan of the significand, needed only where the bound does not decide.
    const auto lowestAtLeast = [&](int64_t bound) {
        return exponent - static_cast<int64_t>(mpfr_get_prec(x)) >= bound ||
               exponent - static_cast<int64_t>(mpfr_min_prec(x)) >= bound;
    };
    const int64_t width = format.wordLength;
    const int64_t fraction = format.fractionLength;
    switch (format.mode) {
        // The code x * 2^F is an integer of magnitude below 2^(W-1) (signed) or 2^W (unsigned,
        // x positive), which every overflow rule's range holds.
        case QuantizerMode::fixed: return exponent + fraction <= width - 1 && lowestAtLeast(-fraction);
        case QuantizerMode::ufixed:
            return mpfr_signbit(x) == 0 && exponent + fraction <= width && lowestAtLeast(-fraction);
        // A multiple of the quantum of its binade (or of the subnormal range), in a binade of the
        // format.
        case QuantizerMode::floating:
        case QuantizerMode::single:
        case QuantizerMode::half:
        case QuantizerMode::doublePrecision: {
            const int64_t top = maxExponent(format);
            return exponent - 1 <= top && lowestAtLeast(std::max(exponent - 1, 1 - top) - fractionBits(format));
        }
        case QuantizerMode::none: return true;
    }
    return false;
}

// Whether the min and max of `statistics` already bracket the regular MPFR value x strictly, so
// that x as the nearest double would change neither (rounding keeps min <= x <= max, the ends being
// doubles): the end on x's side must lie beyond x, the other on the other side of zero or not
// beyond x. Decided on binades and, in an end's binade, on the leading 64 bits of x against the
// end's 53: exact where it says yes, and no where that leaves it open (equal leading bits, a
// subnormal end); then the caller converts x. MPFR's significand is normalised: its top limb holds
// the leading bits. Written so that the sign of x, as random as the values, decides no branch.
[[gnu::always_inline]] inline bool statisticsBracket(const QuantizerStatistics& statistics, mpfr_srcptr x) {
    static_assert(GMP_NUMB_BITS == 64, "the leading bits of x are one limb");
    if (!statistics.seen) return false;
    const int64_t exponent = mpfr_get_exp(x);  // 2^(exponent - 1) <= |x| < 2^exponent
    const uint64_t negative = mpfr_signbit(x) != 0 ? 1 : 0;
    const uint64_t onMinSide = 0 - negative;  // all ones for a negative x
    const auto min = std::bit_cast<uint64_t>(statistics.min), max = std::bit_cast<uint64_t>(statistics.max);
    const uint64_t near = (min & onMinSide) | (max & ~onMinSide);
    const uint64_t far = (max & onMinSide) | (min & ~onMinSide);
    const auto field = [](uint64_t d) { return static_cast<int64_t>((d >> 52) & 0x7ff); };
    // A double of field f > 0 has 2^(f - 1023) <= |d| < 2^(f - 1022) (Inf: f = 2047).
    const auto significand = [](uint64_t d) { return ((d & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52)) << 11; };
    const auto leading = [x] {
        const auto* limbs = static_cast<const mp_limb_t*>(mpfr_custom_get_significand(x));
        return static_cast<uint64_t>(limbs[(mpfr_get_prec(x) - 1) / GMP_NUMB_BITS]);
    };
    // The near end: on x's side, normal or Inf, and |x| below it.
    if ((near >> 63) != negative || field(near) == 0) return false;
    const int64_t nearExponent = field(near) - 1022;
    if (exponent > nearExponent || (exponent == nearExponent && leading() >= significand(near))) return false;
    // The far end: zero, on the other side, or normal with |x| above it.
    if ((far << 1) == 0 || (far >> 63) != negative) return true;
    if (field(far) == 0) return false;
    const int64_t farExponent = field(far) - 1022;
    return exponent > farExponent || (exponent == farExponent && leading() > significand(far));
}

// The rounding rules MPFR has itself.
bool mpfrRounding(RoundMode mode, mpfr_rnd_t* rule);

// fixed/ufixed on a regular (finite, nonzero) MPFR value in place; same flags as quantizeExact
// for saturate, symmetric and zero.
unsigned quantizeFixedMpfr(const MpfrFixedRule& c, OverflowMode overflow, mpfr_ptr x);

}  // namespace kov
