// The exact quantization of MPFR values: the reference that every faster path is tested against,
// and the path of every value that no faster path covers. Results are decided on the exact value,
// on scaled integers with GMP where MPFR's own rounding modes do not offer the rule.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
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

// |x| against |d|, for a regular MPFR value x of exponent `exponent` and a double d that is not a
// NaN: -1 or 1 where |x| < |d| or |x| > |d| is certain from the binades and, in d's binade, from
// the leading 64 bits of x (d's significand has 53), and 0 where they leave it open (equal leading
// bits, a subnormal d). MPFR's significand is normalised: its top limb holds the leading bits.
[[gnu::always_inline]] inline int compareMagnitude(mpfr_srcptr x, int64_t exponent, double d) {
    static_assert(GMP_NUMB_BITS == 64, "the leading bits of x are one limb");
    const auto bits = std::bit_cast<uint64_t>(d);
    const auto field = static_cast<int64_t>((bits >> 52) & 0x7ff);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    if (field == 0x7ff) return -1;  // Inf
    if (field == 0) return fraction == 0 ? 1 : 0;
    const int64_t binade = field - 1022;  // 2^(binade - 1) <= |d| < 2^binade
    if (exponent != binade) return exponent < binade ? -1 : 1;
    const auto* limbs = static_cast<const mp_limb_t*>(mpfr_custom_get_significand(x));
    const uint64_t leading = limbs[(mpfr_get_prec(x) - 1) / GMP_NUMB_BITS];
    const uint64_t significand = (fraction | (uint64_t{1} << 52)) << 11;
    return leading < significand ? -1 : leading > significand ? 1 : 0;
}

// Whether the min and max of `statistics` already bracket the regular MPFR value x strictly, so
// that x as the nearest double would change neither (rounding keeps min <= x <= max, the ends being
// doubles). Exact where it says yes, and no where compareMagnitude leaves it open (then the caller
// converts x). The end on x's side must lie beyond x, the other on the other side of zero or not
// beyond x.
[[gnu::always_inline]] inline bool statisticsBracket(const QuantizerStatistics& statistics, mpfr_srcptr x) {
    if (!statistics.seen) return false;
    const int64_t exponent = mpfr_get_exp(x);
    const bool negative = mpfr_signbit(x) != 0;
    const double near = negative ? statistics.min : statistics.max;
    const double far = negative ? statistics.max : statistics.min;
    const bool nearBeyond =
        (std::signbit(near) == negative) & (near != 0) & (compareMagnitude(x, exponent, near) < 0);
    const bool farBehind =
        (far == 0) | (std::signbit(far) != negative) | (compareMagnitude(x, exponent, far) > 0);
    return nearBeyond & farBehind;
}

// The rounding rules MPFR has itself.
bool mpfrRounding(RoundMode mode, mpfr_rnd_t* rule);

// fixed/ufixed on a regular (finite, nonzero) MPFR value in place; same flags as quantizeExact
// for saturate, symmetric and zero.
unsigned quantizeFixedMpfr(const MpfrFixedRule& c, OverflowMode overflow, mpfr_ptr x);

}  // namespace kov
