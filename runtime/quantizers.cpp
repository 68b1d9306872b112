// The quantizer that applies a format: rounding and overflow decided on the exact value, with a
// double-mode fast path in plain double/int64 arithmetic and an exact MPFR/GMP path for the rest.
#include "runtime/quantizers.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <gmp.h>
#include <mpfr.h>

#include "runtime/error.hpp"
#include "runtime/number_access.hpp"
#include "runtime/quantize_double.hpp"

namespace kov {

namespace {

// Owners of MPFR and GMP values of the exact path.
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

bool isFixedPoint(QuantizerMode mode) {
    return mode == QuantizerMode::fixed || mode == QuantizerMode::ufixed;
}

int32_t fractionBits(const QuantizerFormat& format) {
    return format.wordLength - format.exponentLength - 1;
}
int64_t maxExponent(const QuantizerFormat& format) {
    return (int64_t{1} << (format.exponentLength - 1)) - 1;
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

// The largest finite value of a floating format, rounded to the precision of `out`.
void setMaxFinite(const QuantizerFormat& format, mpfr_ptr out, bool negative) {
    const int64_t t = fractionBits(format);
    MpzValue significand;
    mpz_setbit(significand.value, static_cast<mp_bitcnt_t>(t + 1));
    mpz_sub_ui(significand.value, significand.value, 1);
    if (negative) mpz_neg(significand.value, significand.value);
    mpfr_set_z_2exp(out, significand.value, static_cast<long>(maxExponent(format) - t), MPFR_RNDN);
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

// Bits that hold every value of the format exactly.
mpfr_prec_t exactPrecision(const QuantizerFormat& format) {
    if (isFixedPoint(format.mode)) return format.wordLength;
    if (format.mode == QuantizerMode::none) return number::doublePrecision;
    return fractionBits(format) + 1;
}

uint32_t precisionOf(const QuantizerFormat& format) {
    switch (format.mode) {
        case QuantizerMode::fixed:
        case QuantizerMode::ufixed: return static_cast<uint32_t>(format.wordLength);
        case QuantizerMode::floating:
            return static_cast<uint32_t>(format.wordLength - format.exponentLength);
        case QuantizerMode::single: return 24;
        case QuantizerMode::half: return 11;
        case QuantizerMode::doublePrecision: return 53;
        case QuantizerMode::none: return 0;
    }
    return 0;
}

const QuantizerFormat& validated(const QuantizerFormat& format) {
    validateQuantizerFormat(format);
    return format;
}

std::string shortestText(double value) {
    if (std::isnan(value)) return "nan";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace

struct FormatQuantizer::MultipleConstants {
    mpfr_t low;   // the lowest code, exact
    mpfr_t high;  // the highest code, exact
    mpfr_rnd_t rounding;
    long fraction;  // F
    MultipleConstants(const QuantizerFormat& format, mpfr_rnd_t rule) : rounding(rule), fraction(format.fractionLength) {
        mpfr_inits2(std::max<mpfr_prec_t>(format.wordLength, MPFR_PREC_MIN), low, high, static_cast<mpfr_ptr>(nullptr));
        MpzValue lowCode;
        MpzValue highCode;
        fixedCodeRange(format, lowCode.value, highCode.value);
        mpfr_set_z(low, lowCode.value, MPFR_RNDN);
        mpfr_set_z(high, highCode.value, MPFR_RNDN);
    }
    ~MultipleConstants() { mpfr_clears(low, high, static_cast<mpfr_ptr>(nullptr)); }
    MultipleConstants(const MultipleConstants&) = delete;
    MultipleConstants& operator=(const MultipleConstants&) = delete;
};

namespace {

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

// fixed/ufixed on a regular (finite, nonzero) MPFR value in place, with MPFR operations only: the
// scaling by 2^F is exact, the rounding to an integer is exact at the value's precision (a value
// with fraction bits has fewer integer bits than its precision), and so are the comparisons with
// the ends. Same flags as quantizeFixedExact for saturate, symmetric and zero.
unsigned quantizeFixedMpfr(const FormatQuantizer::MultipleConstants& c, OverflowMode overflow, mpfr_ptr x) {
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

}  // namespace

FormatQuantizer::FormatQuantizer(const QuantizerFormat& format)
    : Quantizer(precisionOf(validated(format))), format_(format) {
    useWideMpfrExponentRange();
    constants_.round = format_.round;
    constants_.overflow = format_.overflow;
    if (format_.mode == QuantizerMode::none) {
        rangeMin_ = -std::numeric_limits<double>::infinity();
        rangeMax_ = std::numeric_limits<double>::infinity();
        constants_.path = DoublePath::none;
        return;
    }
    MpfrValue end(exactPrecision(format_));
    if (isFixedPoint(format_.mode)) {
        MpzValue low;
        MpzValue high;
        fixedCodeRange(format_, low.value, high.value);
        const long unscale = -static_cast<long>(format_.fractionLength);
        mpfr_set_z_2exp(end.value, low.value, unscale, MPFR_RNDN);
        rangeMin_ = mpfr_get_d(end.value, MPFR_RNDN);
        mpfr_set_z_2exp(end.value, high.value, unscale, MPFR_RNDN);
        rangeMax_ = mpfr_get_d(end.value, MPFR_RNDN);
        const int32_t width = format_.wordLength;
        const int32_t fraction = format_.fractionLength;
        constants_.path = DoublePath::exact;
        if (width <= 62 && fraction >= -1022 && fraction <= 1022) {
            constants_.path = DoublePath::fixed;
            constants_.scale = powerOfTwo(fraction);
            constants_.unscale = powerOfTwo(-fraction);
            constants_.high = mpz_get_si(high.value);
            constants_.low = mpz_get_si(low.value);
            constants_.wrapMask = (uint64_t{1} << width) - 1;
            constants_.signedWrap = format_.mode == QuantizerMode::fixed;
            constants_.highValue = rangeMax_;
            constants_.lowValue = rangeMin_;
        }
        mpfr_rnd_t rule;
        const bool clampsOrZeroes = format_.overflow == OverflowMode::saturate ||
                                    format_.overflow == OverflowMode::symmetric || format_.overflow == OverflowMode::zero;
        if (clampsOrZeroes && mpfrRounding(format_.round, &rule)) {
            multiple_ = std::make_shared<const MultipleConstants>(format_, rule);
        }
        return;
    }
    setMaxFinite(format_, end.value, false);
    rangeMax_ = mpfr_get_d(end.value, MPFR_RNDN);
    rangeMin_ = -rangeMax_;
    const int32_t t = fractionBits(format_);
    constants_.path = DoublePath::exact;
    if (format_.exponentLength <= 11 && t <= 52) {
        constants_.path = DoublePath::floating;
        constants_.fractionBits = t;
        constants_.maxExponent = static_cast<int32_t>(maxExponent(format_));
        constants_.minExponent = 1 - constants_.maxExponent;
        constants_.maxFinite = rangeMax_;
    }
}

FormatQuantizer::FormatQuantizer(std::string_view text)
    : FormatQuantizer(parseQuantizerFormat(text)) {}

FormatQuantizer::~FormatQuantizer() = default;

void FormatQuantizer::quantize(number* value) {
    if (value->isMultiplePrecision()) {
        quantizeMultiple(value);
        return;
    }
    const double x = value->doubleValue();
    Outcome outcome{x, 0};
    switch (constants_.path) {
        case DoublePath::fixed: outcome = quantizeFixedDouble(constants_, x); break;
        case DoublePath::floating: outcome = quantizeFloatingDouble(constants_, x); break;
        case DoublePath::exact: quantizeDoubleExact(value); return;
        case DoublePath::none: break;
    }
    record(statistics_, counter, x, outcome.flags);
    if ((outcome.flags & overflowFlags) != 0 && format_.overflow == OverflowMode::error) {
        raiseOverflow(x);
    }
    value->setDoubleValue(outcome.value);
}

// A double-mode number in a format the fast path does not cover: the exact algorithm on a copy,
// into a result wide enough to hold every value of the format, then rounded once to a double.
void FormatQuantizer::quantizeDoubleExact(number* value) {
    useWideMpfrExponentRange();
    const double x = value->doubleValue();
    MpfrValue input(number::doublePrecision);
    mpfr_set_d(input.value, x, MPFR_RNDN);
    MpfrValue result(exactPrecision(format_));
    const unsigned flags = quantizeExact(format_, input.value, result.value);
    record(statistics_, counter, x, flags);
    if ((flags & overflowFlags) != 0 && format_.overflow == OverflowMode::error) raiseOverflow(x);
    value->setDoubleValue(mpfr_get_d(result.value, MPFR_RNDN));
}

// In place on the number's own MPFR value, rounded to nearest at its precision when a result needs
// more bits than it has.
void FormatQuantizer::quantizeMultiple(number* value) {
    useWideMpfrExponentRange();
    mpfr_ptr x = mpfrOf(*value);
    const double input = mpfr_get_d(x, MPFR_RNDN);
    const unsigned flags = multiple_ && mpfr_regular_p(x) ? quantizeFixedMpfr(*multiple_, format_.overflow, x)
                                                          : quantizeExact(format_, x, x);
    record(statistics_, counter, input, flags);
    if ((flags & overflowFlags) != 0 && format_.overflow == OverflowMode::error) raiseOverflow(input);
}

void FormatQuantizer::raiseOverflow(double value) const {
    throw QuantizerOverflow("Overflow in quantizer " + text() + ": value " + shortestText(value) + " is outside [" +
                            shortestText(rangeMin_) + ", " + shortestText(rangeMax_) + "].");
}

std::unique_ptr<Quantizer> FormatQuantizer::threadCopy() const {
    auto copy = std::make_unique<FormatQuantizer>(*this);
    copy->reset();
    return copy;
}

void FormatQuantizer::mergeThreadCopy(const Quantizer& copy) {
    addStatistics(dynamic_cast<const FormatQuantizer&>(copy).statistics_);
}

void FormatQuantizer::reset() {
    counter = 0;
    statistics_ = QuantizerStatistics{};
}

double FormatQuantizer::rangeMin() const { return rangeMin_; }
double FormatQuantizer::rangeMax() const { return rangeMax_; }

std::shared_ptr<FormatQuantizer> makeQuantizer(std::string_view text) {
    return std::make_shared<FormatQuantizer>(text);
}

}  // namespace kov
