// The quantizer that applies a format: rounding and overflow decided on the exact value, with the
// double-mode step of quantize/scalar.hpp and the exact path of quantize/exact.hpp for the rest.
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
#include "runtime/quantize/exact.hpp"
#include "runtime/quantize/scalar.hpp"

namespace kov {

namespace {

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

FormatQuantizer::FormatQuantizer(const QuantizerFormat& format)
    : Quantizer(precisionOf(validated(format))), format_(format), formatValues_(formatValueLimits(format_)) {
    useWideMpfrExponentRange();
    rule_.round = format_.round;
    rule_.overflow = format_.overflow;
    if (format_.mode == QuantizerMode::none) {
        rangeMin_ = -std::numeric_limits<double>::infinity();
        rangeMax_ = std::numeric_limits<double>::infinity();
        rule_.kind = QuantizerRule::Kind::none;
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
        rule_.kind = QuantizerRule::Kind::exact;
        if (width <= 62 && fraction >= -1022 && fraction <= 1022) {
            rule_.kind = QuantizerRule::Kind::fixed;
            rule_.scale = powerOfTwo(fraction);
            rule_.unscale = powerOfTwo(-fraction);
            rule_.high = mpz_get_si(high.value);
            rule_.low = mpz_get_si(low.value);
            rule_.wrapMask = (uint64_t{1} << width) - 1;
            rule_.signedWrap = format_.mode == QuantizerMode::fixed;
            rule_.highValue = rangeMax_;
            rule_.lowValue = rangeMin_;
        }
        mpfr_rnd_t rule;
        const bool clampsOrZeroes = format_.overflow == OverflowMode::saturate ||
                                    format_.overflow == OverflowMode::symmetric || format_.overflow == OverflowMode::zero;
        if (clampsOrZeroes && mpfrRounding(format_.round, &rule)) {
            multiple_ = std::make_shared<const MpfrFixedRule>(format_, rule);
        }
        return;
    }
    setMaxFinite(format_, end.value, false);
    rangeMax_ = mpfr_get_d(end.value, MPFR_RNDN);
    rangeMin_ = -rangeMax_;
    const int32_t t = fractionBits(format_);
    rule_.kind = QuantizerRule::Kind::exact;
    if (format_.exponentLength <= 11 && t <= 52) {
        rule_.kind = QuantizerRule::Kind::floating;
        rule_.fractionBits = t;
        rule_.maxExponent = static_cast<int32_t>(maxExponent(format_));
        rule_.minExponent = 1 - rule_.maxExponent;
        rule_.maxFinite = rangeMax_;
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
    switch (rule_.kind) {
        case QuantizerRule::Kind::fixed: outcome = quantizeFixedDouble(rule_, x); break;
        case QuantizerRule::Kind::floating: outcome = quantizeFloatingDouble(rule_, x); break;
        case QuantizerRule::Kind::exact: quantizeDoubleExact(value); return;
        case QuantizerRule::Kind::none: break;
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
// more bits than it has. Most values of a filter at a wide working precision are already values of
// the format and lie between the min and max seen so far: one operation counted, nothing flagged,
// no MPFR call, and nothing kept in registers across a call.
void FormatQuantizer::quantizeMultiple(number* value) {
    mpfr_srcptr x = mpfrOf(*value);
    if (mpfr_regular_p(x) && isFormatValue(formatValues_, x) && bracketIsCurrent(bracket_, statistics_) &&
        bracketHolds(bracket_, x)) {
        ++statistics_.operations;
        return;
    }
    quantizeMultipleGeneral(value);
}

void FormatQuantizer::quantizeMultipleGeneral(number* value) {
    keepWideMpfrExponentRange();
    mpfr_ptr x = mpfrOf(*value);
    const bool regular = mpfr_regular_p(x);
    // Only a value outside the min and max seen so far needs its nearest double for them.
    const bool bracketed = regular && statisticsBracket(bracket_, statistics_, x);
    if (regular && isFormatValue(formatValues_, x)) {
        ++statistics_.operations;
        if (!bracketed) noteInput(statistics_, mpfr_get_d(x, MPFR_RNDN));
        return;
    }
    // A bracketed value is noted as the max, which changes neither end.
    const double seen = bracketed ? statistics_.max : mpfr_get_d(x, MPFR_RNDN);
    const unsigned flags = multiple_ && regular ? quantizeFixedMpfr(*multiple_, format_.overflow, x)
                                                : quantizeExact(format_, x, x);
    record(statistics_, counter, seen, flags);
    // An overflow in error mode leaves x as it came.
    if ((flags & overflowFlags) != 0 && format_.overflow == OverflowMode::error) {
        raiseOverflow(mpfr_get_d(x, MPFR_RNDN));
    }
}

void FormatQuantizer::raiseOverflow(double value) const {
    throw QuantizerOverflow("Overflow in quantizer " + text() + ": value " + shortestText(value) + " is outside [" +
                            shortestText(rangeMin_) + ", " + shortestText(rangeMax_) + "].");
}

bool FormatQuantizer::fixedPointRule(FixedPointRule* rule) const noexcept {
    if (!isFixedPoint(format_.mode)) return false;
    *rule = FixedPointRule{format_.wordLength, format_.fractionLength, format_.mode == QuantizerMode::fixed,
                           format_.round, format_.overflow};
    return true;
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
