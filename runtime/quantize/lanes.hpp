// Quantizing a vector of doubles at once: the one vector step of every fixed-point rule, used
// alike by batch quantizing and by a filter kernel that applies a quantizer's rule itself.
//
// The step covers the rules hasVectorStep() accepts: fixed/ufixed formats whose range ends are
// exact in a double, with every rounding and every overflow rule; floating formats inside IEEE
// double (half, single, float:W:E with E <= 11 and at most 52 fraction bits), with every rounding
// and overflow rule; and the unchanged rule of `none`. A step with a lane outside the vector domain
// (NaN, Inf, a scaling that is not exact, a code too large for the double arithmetic below, a
// subnormal double or a quantum below the normal doubles) takes the one-value step of scalar.hpp
// for all its lanes, so every lane gets exactly what quantize() gives the value on a double-mode number,
// and the counts are those quantize() keeps.
//
// Written once for every Highway target: a file that dispatches at run time includes this header
// once per target through hwy/foreach_target.h (hence the toggled guard below), any other file
// once for its static target. It uses nothing but inline code, so that plug-ins compile it in.
// There is no fused multiply-add anywhere (exactness depends on it): every product and sum is its
// own IEEE operation, and the project compiles with -ffp-contract=off.
#if defined(KOV_RUNTIME_QUANTIZE_LANES_HPP) == defined(HWY_TARGET_TOGGLE)
#ifdef KOV_RUNTIME_QUANTIZE_LANES_HPP
#undef KOV_RUNTIME_QUANTIZE_LANES_HPP
#else
#define KOV_RUNTIME_QUANTIZE_LANES_HPP
#endif

#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "host/quantizer_rule.hpp"
#include "runtime/quantize/scalar.hpp"

HWY_BEFORE_NAMESPACE();
namespace kov::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Whether the step takes the target's Round for ties to even. The emulated targets round to
// nearest by adding 1/2 and correcting afterwards; rather than rely on that being exact at every
// value, they take convergent through the floor and its parity, as the other modes do.
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
inline constexpr bool roundIsExact = false;
#else
inline constexpr bool roundIsExact = true;
#endif

// The smaller (Smaller) or the larger of a new value and a running min or max, keeping the running
// one when the new value is NaN. x86's min and max give their second operand when either is NaN;
// elsewhere that is not given, so a comparison decides.
template <bool Smaller, class V>
HWY_INLINE V extremeKeeping(V x, V running) {
#if HWY_ARCH_X86 && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
    return Smaller ? hn::Min(x, running) : hn::Max(x, running);
#else
    return hn::IfThenElse(Smaller ? hn::Lt(x, running) : hn::Gt(x, running), x, running);
#endif
}

// Whether rounding takes a magnitude with this fraction from its floor up by one unit, on lane
// masks, as roundsUp() states it on one value.
template <class M>
HWY_INLINE M roundsUpLanes(RoundMode round, M negative, M fractional, M above, M tie, M floorIsOdd) {
    switch (round) {
        case RoundMode::floor: return hn::And(negative, fractional);
        case RoundMode::ceil: return hn::AndNot(negative, fractional);
        case RoundMode::fix: return hn::AndNot(fractional, fractional);
        case RoundMode::away: return fractional;
        case RoundMode::round: return hn::Or(above, tie);
        case RoundMode::nearest: return hn::Or(above, hn::AndNot(negative, tie));
        case RoundMode::halfdown: return hn::Or(above, hn::And(negative, tie));
        case RoundMode::halfzero: return above;
        case RoundMode::convergent: return hn::Or(above, hn::And(tie, floorIsOdd));
        case RoundMode::halfodd: return hn::Or(above, hn::AndNot(floorIsOdd, tie));
    }
    return hn::AndNot(fractional, fractional);
}

// One rule in vector registers, with its counts so far. Copyable: a kernel that must be able to
// undo a stretch of work keeps a copy from before it.
template <class D>
class LaneQuantizer {
public:
    using V = hn::Vec<D>;
    using M = hn::Mask<D>;
    using DI = hn::RebindToSigned<D>;
    using VI = hn::Vec<DI>;

    explicit LaneQuantizer(const QuantizerRule& rule)
        : rule_(rule), scale_(hn::Set(D(), rule.scale)), unscale_(hn::Set(D(), rule.unscale)),
          low_(hn::Set(D(), static_cast<double>(rule.low))), high_(hn::Set(D(), static_cast<double>(rule.high))),
          modulus_(hn::Set(D(), static_cast<double>(rule.wrapMask) + 1.0)),  // 2^W, exact
          inverseModulus_(hn::Set(D(), 1.0 / (static_cast<double>(rule.wrapMask) + 1.0))),
          limit_(hn::Set(D(), anyFiniteValue(rule) ? std::numeric_limits<double>::infinity() : 0x1p52)),
          minExponent_(hn::Set(DI(), rule.minExponent)), fractionBits_(hn::Set(DI(), rule.fractionBits)),
          maxFinite_(hn::Set(D(), rule.maxFinite)),
          overflowValue_(hn::Set(D(), rule.overflow == OverflowMode::inf ? std::numeric_limits<double>::infinity()
                                                                        : rule.maxFinite)),
          inexact_(hn::Zero(DI())),
          min_(hn::Set(D(), std::numeric_limits<double>::infinity())),
          max_(hn::Set(D(), -std::numeric_limits<double>::infinity())) {}

    // A vector of values quantized, in lane order.
    HWY_INLINE V apply(V x) {
        operations_ += hn::Lanes(D());
        min_ = extremeKeeping<true>(x, min_);
        max_ = extremeKeeping<false>(x, max_);
        if (rule_.kind == QuantizerRule::Kind::none) return x;
        if (rule_.kind == QuantizerRule::Kind::floating) return applyFloating(x);
        return applyFixed(x);
    }

    // Overflows so far, of every kind.
    uint64_t overflows() const { return positive_ + negative_ + spilled_.overflows; }

    QuantizerStatistics tally() const {
        const D d;
        QuantizerStatistics result = spilled_;
        result.operations = operations_;
        result.positiveOverflows += positive_;
        result.negativeOverflows += negative_;
        result.overflows += positive_ + negative_;
        result.underflows += underflows_;
        result.inexact += sum(inexact_);
        // A zero counts as +0, whichever sign it came with (as in the quantizer's own records).
        const double lowest = hn::GetLane(hn::MinOfLanes(d, min_)) + 0.0;
        const double highest = hn::GetLane(hn::MaxOfLanes(d, max_)) + 0.0;
        // Only NaNs leave min above max.
        result.seen = lowest <= highest;
        if (result.seen) {
            result.min = lowest;
            result.max = highest;
        }
        return result;
    }

private:
    // The target's own roundings (directed, and to nearest with ties to even) are exact on any
    // finite value; the other modes and a wrap need codes below 2^52.
    static bool roundsItself(RoundMode round) {
        return round == RoundMode::floor || round == RoundMode::ceil || round == RoundMode::fix ||
               (round == RoundMode::convergent && roundIsExact);
    }
    static bool anyFiniteValue(const QuantizerRule& rule) {
        return roundsItself(rule.round) && rule.overflow != OverflowMode::wrap;
    }
    static uint64_t sum(VI counts) { return static_cast<uint64_t>(hn::GetLane(hn::SumOfLanes(DI(), counts))); }
    static VI count(VI total, M mask) { return hn::Sub(total, hn::BitCast(DI(), hn::VecFromMask(D(), mask))); }

    // The code of x 2^F by the rule's rounding, before the range is applied.
    HWY_INLINE V roundFixed(V x, V signedScaled) const {
        const D d;
        switch (roundsItself(rule_.round) ? rule_.round : RoundMode::away) {
            case RoundMode::floor: return hn::Floor(signedScaled);
            case RoundMode::ceil: return hn::Ceil(signedScaled);
            case RoundMode::fix: return hn::Trunc(signedScaled);
            case RoundMode::convergent: return hn::Round(signedScaled);
            default: {  // from the floor of the magnitude, its fraction and its parity
                const V zero = hn::Zero(d);
                const V half = hn::Set(d, 0.5);
                const V scaled = hn::Abs(signedScaled);
                const V floor = hn::Floor(scaled);
                const V fraction = hn::Sub(scaled, floor);
                const V halfFloor = hn::Floor(hn::Mul(floor, half));
                const M floorIsOdd = hn::Ne(hn::Add(halfFloor, halfFloor), floor);
                const M up = roundsUpLanes(rule_.round, hn::Lt(x, zero), hn::Ne(fraction, zero),
                                           hn::Gt(fraction, half), hn::Eq(fraction, half), floorIsOdd);
                const V magnitude = hn::Add(floor, hn::IfThenElseZero(up, hn::Set(d, 1.0)));
                return hn::CopySignToAbs(magnitude, x);
            }
        }
    }

    // fixed/ufixed. The common step, every lane a nonzero code in range, is the rounding and no
    // more: that test fails for NaN, Inf and every overflow, and whatever else lies outside the
    // vector domain below rounds to a zero code, so the rare step sees it.
    HWY_INLINE V applyFixed(V x) {
        const D d;
        const V signedScaled = hn::Mul(x, scale_);
        const V rounded = roundFixed(x, signedScaled);
        const V clamped = hn::Min(hn::Max(rounded, low_), high_);
        // Overflows and zero codes are rare: counted apart, so that the common step counts less.
        if (HWY_UNLIKELY(!hn::AllTrue(d, hn::And(hn::Eq(clamped, rounded), hn::Ne(rounded, hn::Zero(d)))))) {
            return applyFixedRare(x, signedScaled, rounded, clamped);
        }
        inexact_ = count(inexact_, hn::Ne(rounded, signedScaled));
        return hn::Mul(rounded, unscale_);
    }

    // A step with a lane out of range, a zero code or a lane outside the vector domain. The
    // scaling |x| 2^F is exact when it is 0 or not below 2^-1022 (always, for F >= 0); rounding is
    // then exact on it, and so is the magnitude rounding of the other modes below 2^52 (floor,
    // fraction, parity). A wrap is exact for codes and 2^W of at most 52 bits.
    HWY_INLINE V applyFixedRare(V x, V signedScaled, V rounded, V clamped) {
        const D d;
        const V zero = hn::Zero(d);
        const V scaled = hn::Abs(signedScaled);
        M inDomain = hn::Lt(scaled, limit_);
        if (rule_.scale < 1.0) {
            inDomain = hn::And(inDomain, hn::Or(hn::Ge(scaled, hn::Set(d, 0x1p-1022)), hn::Eq(x, zero)));
        }
        if (!hn::AllTrue(d, inDomain)) return applyEach(x);

        const M inexact = hn::Ne(rounded, signedScaled);
        const V code = hn::Add(rounded, zero);  // +0 for a zero code
        const M zeroCode = hn::Eq(code, zero);
        const M over = hn::Gt(code, high_);
        const M under = hn::Lt(code, low_);
        V result = hn::Add(clamped, zero);
        switch (rule_.overflow) {
            case OverflowMode::saturate:
            case OverflowMode::symmetric:
            case OverflowMode::error:  // the caller stops at the overflow; the value is not used
            case OverflowMode::inf: break;
            case OverflowMode::zero: result = hn::IfThenZeroElse(hn::Or(over, under), code); break;
            case OverflowMode::wrap: {
                // code - 2^W floor((code - low) / 2^W): the residue in [low, low + 2^W).
                const V periods = hn::Floor(hn::Mul(hn::Sub(code, low_), inverseModulus_));
                result = hn::Add(hn::Sub(code, hn::Mul(periods, modulus_)), zero);
                break;
            }
        }
        inexact_ = count(inexact_, inexact);
        positive_ += hn::CountTrue(d, over);
        negative_ += hn::CountTrue(d, under);
        // A zero code is always in range, so a nonzero input rounded to it is an underflow.
        underflows_ += hn::CountTrue(d, hn::And(zeroCode, hn::Ne(x, zero)));
        return hn::Mul(result, unscale_);
    }

    // A floating format inside IEEE double. |x| = 2^e (1 + f), e from the exponent field of a normal
    // double; the significand is rounded at the quantum 2^q of x's binade (or of the format's
    // subnormal range), q = max(e, minimum exponent) - t: |x| 2^-q is then exact (a power of two on
    // a normal double, with a result no smaller) and below 2^53, and so is the rounded magnitude
    // times 2^q for q >= -1022. Zeros pass unchanged, as in the one-value step.
    //
    // Out of line: a kernel inlines apply() at every quantize step of a sample, and the floating
    // step inlined there as well made the kernels' compilation several times longer (above all
    // with sanitizers) for a rule whose own work outweighs the call.
    HWY_NOINLINE V applyFloating(V x) {
        const D d;
        const DI di;
        const hn::RebindToUnsigned<D> du;
        const V zero = hn::Zero(d);
        const V half = hn::Set(d, 0.5);
        const V magnitudeIn = hn::Abs(x);
        const VI biased = hn::BitCast(di, hn::ShiftRight<52>(hn::BitCast(du, magnitudeIn)));
        const VI quantum = hn::Sub(hn::Max(hn::Sub(biased, hn::Set(di, 1023)), minExponent_), fractionBits_);
        const M isZero = hn::Eq(x, zero);
        const M normal = hn::And(hn::Ge(magnitudeIn, hn::Set(d, 0x1p-1022)),
                                 hn::Lt(magnitudeIn, hn::Set(d, std::numeric_limits<double>::infinity())));
        const M inDomain = hn::Or(isZero, hn::And(normal, hn::RebindMask(d, hn::Gt(quantum, hn::Set(di, -1023)))));
        if (!hn::AllTrue(d, inDomain)) return applyEach(x);

        // 2^-q and 2^q from their exponent fields (meaningless in zero lanes, which are masked).
        const V down = hn::BitCast(d, hn::ShiftLeft<52>(hn::Sub(hn::Set(di, 1023), quantum)));
        const V up = hn::BitCast(d, hn::ShiftLeft<52>(hn::Add(hn::Set(di, 1023), quantum)));
        const V scaled = hn::Mul(magnitudeIn, down);
        const V floor = hn::Floor(scaled);
        const V fraction = hn::Sub(scaled, floor);
        const V halfFloor = hn::Floor(hn::Mul(floor, half));
        const M floorIsOdd = hn::Ne(hn::Add(halfFloor, halfFloor), floor);
        const M negative = hn::Lt(x, zero);
        const M fractional = hn::AndNot(isZero, hn::Ne(fraction, zero));
        const M roundUp = roundsUpLanes(rule_.round, negative, fractional, hn::Gt(fraction, half),
                                        hn::Eq(fraction, half), floorIsOdd);
        const V magnitude = hn::Add(floor, hn::IfThenElseZero(roundUp, hn::Set(d, 1.0)));
        const V rounded = hn::Mul(magnitude, up);
        const M over = hn::AndNot(isZero, hn::Gt(rounded, maxFinite_));
        const M lost = hn::AndNot(isZero, hn::Eq(magnitude, zero));  // keeps the sign of x
        const V result = hn::CopySignToAbs(hn::IfThenElse(over, overflowValue_, rounded), x);
        inexact_ = count(inexact_, fractional);
        if (HWY_UNLIKELY(!hn::AllFalse(d, hn::Or(over, lost)))) {
            positive_ += hn::CountTrue(d, hn::AndNot(negative, over));
            negative_ += hn::CountTrue(d, hn::And(negative, over));
            underflows_ += hn::CountTrue(d, lost);
        }
        return hn::IfThenElse(isZero, x, result);
    }

    // The lanes one at a time; their operations, min and max are already counted.
    HWY_NOINLINE V applyEach(V x) {
        const D d;
        HWY_ALIGN double lanes[hn::MaxLanes(d)];
        hn::Store(x, d, lanes);
        for (size_t i = 0; i < hn::Lanes(d); ++i) {
            const Outcome outcome = rule_.kind == QuantizerRule::Kind::floating ? quantizeFloatingDouble(rule_, lanes[i])
                                                                                 : quantizeFixedDouble(rule_, lanes[i]);
            noteFlags(spilled_, outcome.flags);
            lanes[i] = outcome.value;
        }
        return hn::Load(d, lanes);
    }

    QuantizerRule rule_;
    V scale_, unscale_, low_, high_, modulus_, inverseModulus_, limit_;
    VI minExponent_, fractionBits_;
    V maxFinite_, overflowValue_;
    VI inexact_;
    V min_, max_;
    uint64_t operations_ = 0;
    uint64_t positive_ = 0, negative_ = 0, underflows_ = 0;
    QuantizerStatistics spilled_;  // flags of the lanes taken one at a time
};

}  // namespace kov::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // KOV_RUNTIME_QUANTIZE_LANES_HPP
