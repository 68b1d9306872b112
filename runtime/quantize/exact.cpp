// The exact quantization of MPFR values, on scaled integers with GMP where MPFR's own rounding
// modes do not offer the rule: the reference that every faster path is tested against, and the
// path of every value no faster path covers.
#include "runtime/quantize/exact.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kov {

namespace {

__extension__ using UnsignedKey = unsigned __int128;

// The key of a positive double (Inf included): Inf above every key of a regular MPFR value, a
// subnormal normalised as MPFR holds it.
MagnitudeKey magnitudeKeyOf(double magnitude) {
    if (std::isinf(magnitude)) return static_cast<MagnitudeKey>((UnsignedKey{1} << 127) - 1);
    const auto bits = std::bit_cast<uint64_t>(magnitude);
    const auto field = static_cast<int64_t>((bits >> 52) & 0x7ff);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    uint64_t leading = (fraction | (uint64_t{1} << 52)) << 11;
    int64_t exponent = field - 1022;
    if (field == 0) {
        // |d| = fraction * 2^-1074
        const int shift = std::countl_zero(fraction);
        leading = fraction << shift;
        exponent = (64 - shift) - 1074;
    }
    return static_cast<MagnitudeKey>((static_cast<UnsignedKey>(exponent) << 64) | leading);
}


// Working values of the exact path, one set per thread and reused from call to call, so that a
// quantize call on multiple-precision numbers allocates nothing once they have grown to the sizes
// in use. No call of the exact path runs inside another on the same thread.
struct ExactScratch {
    mpz_t low, high, magnitude, code;
    mpfr_t scaled, rest;
    ExactScratch() {
        mpz_inits(low, high, magnitude, code, nullptr);
        mpfr_inits2(MPFR_PREC_MIN, scaled, rest, static_cast<mpfr_ptr>(nullptr));
    }
    ~ExactScratch() {
        mpz_clears(low, high, magnitude, code, nullptr);
        mpfr_clears(scaled, rest, static_cast<mpfr_ptr>(nullptr));
    }
    ExactScratch(const ExactScratch&) = delete;
    ExactScratch& operator=(const ExactScratch&) = delete;
};

ExactScratch& exactScratch() {
    thread_local ExactScratch scratch;
    return scratch;
}

// Sets the precision of a scratch value (which forgets its value); reallocates only to grow.
void usePrecision(mpfr_ptr value, mpfr_prec_t precision) {
    if (mpfr_get_prec(value) != precision) mpfr_set_prec(value, precision);
}

// floor(|x| * 2^shift) into `floor`, and where the rest lies; x finite, the product's exponent
// small enough for an integer of that size.
Fraction scaledFloor(mpfr_srcptr x, int64_t shift, mpz_ptr floor) {
    ExactScratch& scratch = exactScratch();
    mpfr_ptr scaled = scratch.scaled;
    mpfr_ptr rest = scratch.rest;
    usePrecision(scaled, mpfr_get_prec(x));
    usePrecision(rest, mpfr_get_prec(x));
    mpfr_mul_2si(scaled, x, static_cast<long>(shift), MPFR_RNDN);  // exact: a power of two
    mpfr_abs(scaled, scaled, MPFR_RNDN);
    mpfr_get_z(floor, scaled, MPFR_RNDD);
    mpfr_frac(rest, scaled, MPFR_RNDN);  // exact at the precision of x
    if (mpfr_zero_p(rest)) return Fraction::zero;
    const int half = mpfr_cmp_ui_2exp(rest, 1, -1);
    return half < 0 ? Fraction::belowHalf : half == 0 ? Fraction::half : Fraction::aboveHalf;
}

// fixed/ufixed on an MPFR value, exactly. Writes the result into `out` (which may be `x`) unless
// the value overflows in error mode.
unsigned quantizeFixedExact(const QuantizerFormat& format, mpfr_srcptr x, mpfr_ptr out) {
    const OverflowMode overflow = format.overflow;
    ExactScratch& scratch = exactScratch();
    mpz_ptr low = scratch.low;
    mpz_ptr high = scratch.high;
    fixedCodeRange(format, low, high);
    const long unscale = -static_cast<long>(format.fractionLength);
    if (mpfr_nan_p(x)) {
        if (overflow != OverflowMode::error) mpfr_set_zero(out, 1);
        return nanOverflowFlag;
    }
    if (mpfr_inf_p(x)) {
        const bool negative = mpfr_signbit(x) != 0;
        if (overflow != OverflowMode::error) {
            mpfr_set_z_2exp(out, negative ? low : high, unscale, MPFR_RNDN);
        }
        return negative ? negativeOverflowFlag : positiveOverflowFlag;
    }
    if (mpfr_zero_p(x)) {
        mpfr_set_zero(out, 1);
        return 0;
    }

    const bool negative = mpfr_signbit(x) != 0;
    const int64_t width = format.wordLength;
    const int64_t fraction = format.fractionLength;
    const int64_t exponent = mpfr_get_exp(x);  // 2^(exponent - 1) <= |x| < 2^exponent
    const int64_t scaledExponent = exponent + fraction;
    // x = odd * 2^lowest: x * 2^F is an integer when lowest + F >= 0.
    const int64_t lowest = exponent - static_cast<int64_t>(mpfr_min_prec(x));
    mpz_ptr magnitude = scratch.magnitude;
    mpz_set_ui(magnitude, 0);
    unsigned flags = 0;
    // |x| * 2^F >= 2^(W+1) lies outside every fixed range; its floor is only worth building when
    // wrap needs a residue that is not 0.
    const bool far = scaledExponent > width + 1 &&
                     (overflow != OverflowMode::wrap || lowest + fraction >= width);
    if (far) {
        if (lowest + fraction < 0) flags |= inexactFlag;
    } else {
        Fraction rest = Fraction::belowHalf;  // |x| * 2^F < 1/2 when scaledExponent <= -1
        if (scaledExponent >= 0) rest = scaledFloor(x, fraction, magnitude);
        if (rest != Fraction::zero) flags |= inexactFlag;
        if (roundsUp(format.round, negative, rest, mpz_odd_p(magnitude) != 0)) {
            mpz_add_ui(magnitude, magnitude, 1);
        }
        if (mpz_sgn(magnitude) == 0) flags |= underflowFlag;
    }
    mpz_ptr code = scratch.code;
    if (negative) {
        mpz_neg(code, magnitude);
    } else {
        mpz_set(code, magnitude);
    }
    if (far || mpz_cmp(code, high) > 0 || mpz_cmp(code, low) < 0) {
        flags |= negative ? negativeOverflowFlag : positiveOverflowFlag;
        switch (overflow) {
            case OverflowMode::error: return flags;
            case OverflowMode::saturate:
            case OverflowMode::symmetric:
            case OverflowMode::inf: mpz_set(code, negative ? low : high); break;
            case OverflowMode::zero: mpz_set_ui(code, 0); break;
            case OverflowMode::wrap:
                if (far) {
                    mpz_set_ui(code, 0);
                } else {
                    mpz_fdiv_r_2exp(code, code, static_cast<mp_bitcnt_t>(width));
                    if (format.mode == QuantizerMode::fixed &&
                        mpz_tstbit(code, static_cast<mp_bitcnt_t>(width - 1)) != 0) {
                        mpz_clrbit(code, static_cast<mp_bitcnt_t>(width - 1));
                        mpz_sub(code, code, high);
                        mpz_sub_ui(code, code, 1);
                    }
                }
                break;
        }
    }
    mpfr_set_z_2exp(out, code, unscale, MPFR_RNDN);
    return flags;
}

// A floating format on an MPFR value, exactly; same contract as quantizeFixedExact.
unsigned quantizeFloatingExact(const QuantizerFormat& format, mpfr_srcptr x, mpfr_ptr out) {
    if (!mpfr_number_p(x) || mpfr_zero_p(x)) {
        if (out != x) mpfr_set(out, x, MPFR_RNDN);
        return 0;
    }
    const bool negative = mpfr_signbit(x) != 0;
    const int64_t t = fractionBits(format);
    const int64_t top = maxExponent(format);
    const int64_t bottom = 1 - top;
    const int64_t exponent = mpfr_get_exp(x);  // 2^(exponent - 1) <= |x| < 2^exponent
    const int64_t quantum = std::max(exponent - 1, bottom) - t;

    mpz_ptr magnitude = exactScratch().magnitude;
    mpz_set_ui(magnitude, 0);
    Fraction rest = Fraction::belowHalf;  // |x| * 2^-quantum < 1/2 when exponent - quantum <= -1
    if (exponent - quantum >= 0) rest = scaledFloor(x, -quantum, magnitude);
    unsigned flags = rest != Fraction::zero ? inexactFlag : 0u;
    if (roundsUp(format.round, negative, rest, mpz_odd_p(magnitude) != 0)) {
        mpz_add_ui(magnitude, magnitude, 1);
    }
    if (mpz_sgn(magnitude) == 0) {
        mpfr_set_zero(out, negative ? -1 : 1);
        return flags | underflowFlag;
    }
    const bool outside =
        quantum > top - t ||
        (quantum == top - t && mpz_sizeinbase(magnitude, 2) > static_cast<size_t>(t + 1));
    if (outside) {
        flags |= negative ? negativeOverflowFlag : positiveOverflowFlag;
        switch (format.overflow) {
            case OverflowMode::error: return flags;
            case OverflowMode::inf: mpfr_set_inf(out, negative ? -1 : 1); return flags;
            case OverflowMode::saturate:
            case OverflowMode::wrap:
            case OverflowMode::symmetric:
            case OverflowMode::zero: setMaxFinite(format, out, negative); return flags;
        }
    }
    if (negative) mpz_neg(magnitude, magnitude);
    mpfr_set_z_2exp(out, magnitude, static_cast<long>(quantum), MPFR_RNDN);
    return flags;
}

}  // namespace

// The codes of a fixed format: [low, high], low = -high for symmetric.
void fixedCodeRange(const QuantizerFormat& format, mpz_ptr low, mpz_ptr high) {
    const auto width = static_cast<mp_bitcnt_t>(format.wordLength);
    if (format.mode == QuantizerMode::ufixed) {
        mpz_set_ui(low, 0);
        mpz_set_ui(high, 0);
        mpz_setbit(high, width);
        mpz_sub_ui(high, high, 1);
        return;
    }
    mpz_set_ui(high, 0);
    mpz_setbit(high, width - 1);
    mpz_neg(low, high);
    mpz_sub_ui(high, high, 1);
    if (format.overflow == OverflowMode::symmetric) mpz_neg(low, high);
}

// The largest finite value of a floating format, rounded to the precision of `out`.
void setMaxFinite(const QuantizerFormat& format, mpfr_ptr out, bool negative) {
    const int64_t t = fractionBits(format);
    MpzValue significand;
    mpz_setbit(significand.value, static_cast<mp_bitcnt_t>(t + 1));
    mpz_sub_ui(significand.value, significand.value, 1);
    if (negative) mpz_neg(significand.value, significand.value);
    mpfr_set_z_2exp(out, significand.value, static_cast<long>(maxExponent(format) - t), MPFR_RNDN);
}

FormatValueLimits formatValueLimits(const QuantizerFormat& format) {
    FormatValueLimits limits;
    const int64_t width = format.wordLength;
    const int64_t fraction = format.fractionLength;
    switch (format.mode) {
        case QuantizerMode::fixed:
            limits.highExponent = width - 1 - fraction;
            limits.fixedQuantum = -fraction;
            break;
        case QuantizerMode::ufixed:
            limits.highExponent = width - fraction;
            limits.fixedQuantum = -fraction;
            limits.positiveOnly = true;
            break;
        case QuantizerMode::floating:
        case QuantizerMode::single:
        case QuantizerMode::half:
        case QuantizerMode::doublePrecision: {
            const int64_t top = maxExponent(format);
            limits.highExponent = top + 1;
            limits.floating = true;
            limits.fractionBits = fractionBits(format);
            limits.subnormalQuantum = 1 - top - limits.fractionBits;
            break;
        }
        case QuantizerMode::none:
            // Every value is the format's.
            limits.highExponent = std::numeric_limits<int64_t>::max();
            limits.fixedQuantum = std::numeric_limits<int64_t>::min();
            break;
    }
    return limits;
}

void remakeBracket(StatisticsBracket& bracket, const QuantizerStatistics& statistics) {
    bracket.seen = statistics.seen;
    bracket.minBits = std::bit_cast<uint64_t>(statistics.min);
    bracket.maxBits = std::bit_cast<uint64_t>(statistics.max);
    // Equal ends bracket nothing; `below` lies below every key of a regular value.
    const auto below = static_cast<MagnitudeKey>(UnsignedKey{1} << 127);
    for (int side = 0; side < 2; ++side) bracket.lower[side] = bracket.upper[side] = 0;
    if (!statistics.seen) return;
    // A positive x: min < x < max.
    if (statistics.max > 0) {
        bracket.upper[0] = magnitudeKeyOf(statistics.max);
        bracket.lower[0] = statistics.min > 0 ? magnitudeKeyOf(statistics.min) : below;
    }
    // A negative x: |x| < -min, and max >= 0 or |x| > -max.
    if (statistics.min < 0) {
        bracket.upper[1] = magnitudeKeyOf(-statistics.min);
        bracket.lower[1] = statistics.max < 0 ? magnitudeKeyOf(-statistics.max) : below;
    }
}

unsigned quantizeExact(const QuantizerFormat& format, mpfr_srcptr x, mpfr_ptr out) {
    switch (format.mode) {
        case QuantizerMode::fixed:
        case QuantizerMode::ufixed: return quantizeFixedExact(format, x, out);
        case QuantizerMode::floating:
        case QuantizerMode::single:
        case QuantizerMode::half:
        case QuantizerMode::doublePrecision: return quantizeFloatingExact(format, x, out);
        case QuantizerMode::none: break;
    }
    if (out != x) mpfr_set(out, x, MPFR_RNDN);
    return 0;
}

// The rounding rules MPFR has itself.
bool mpfrRounding(RoundMode mode, mpfr_rnd_t* rule) {
    switch (mode) {
        case RoundMode::floor: *rule = MPFR_RNDD; return true;
        case RoundMode::ceil: *rule = MPFR_RNDU; return true;
        case RoundMode::fix: *rule = MPFR_RNDZ; return true;
        case RoundMode::away: *rule = MPFR_RNDA; return true;
        case RoundMode::convergent: *rule = MPFR_RNDN; return true;
        default: return false;
    }
}

MpfrFixedRule::MpfrFixedRule(const QuantizerFormat& format, mpfr_rnd_t rule)
    : rounding(rule), fraction(format.fractionLength) {
    mpfr_inits2(std::max<mpfr_prec_t>(format.wordLength, MPFR_PREC_MIN), low, high, static_cast<mpfr_ptr>(nullptr));
    MpzValue lowCode;
    MpzValue highCode;
    fixedCodeRange(format, lowCode.value, highCode.value);
    mpfr_set_z(low, lowCode.value, MPFR_RNDN);
    mpfr_set_z(high, highCode.value, MPFR_RNDN);
}

MpfrFixedRule::~MpfrFixedRule() { mpfr_clears(low, high, static_cast<mpfr_ptr>(nullptr)); }

// fixed/ufixed on a regular (finite, nonzero) MPFR value in place, with MPFR operations only: the
// scaling by 2^F is exact, the rounding to an integer is exact at the value's precision (a value
// with fraction bits has fewer integer bits than its precision), and so are the comparisons with
// the ends. Same flags as quantizeFixedExact for saturate, symmetric and zero.
unsigned quantizeFixedMpfr(const MpfrFixedRule& c, OverflowMode overflow, mpfr_ptr x) {
    mpfr_ptr code = exactScratch().scaled;
    usePrecision(code, mpfr_get_prec(x));
    mpfr_mul_2si(code, x, c.fraction, MPFR_RNDN);
    unsigned flags = mpfr_rint(code, code, c.rounding) != 0 ? inexactFlag : 0u;
    if (mpfr_cmp(code, c.high) > 0) {
        flags |= positiveOverflowFlag;
        if (overflow == OverflowMode::zero) mpfr_set_zero(code, 1); else mpfr_set(code, c.high, MPFR_RNDN);
    } else if (mpfr_cmp(code, c.low) < 0) {
        flags |= negativeOverflowFlag;
        if (overflow == OverflowMode::zero) mpfr_set_zero(code, 1); else mpfr_set(code, c.low, MPFR_RNDN);
    } else if (mpfr_zero_p(code)) {
        flags |= underflowFlag;
    }
    if (mpfr_zero_p(code)) {
        mpfr_set_zero(x, 1);  // a zero result is +0
    } else {
        mpfr_mul_2si(x, code, -c.fraction, MPFR_RNDN);
    }
    return flags;
}

}  // namespace kov
