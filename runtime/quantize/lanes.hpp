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
#include <cstring>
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

// Adds one to the integer lane counts `total` in the lanes of `mask`: a masked add where masks
// are registers of their own.
template <class D>
HWY_INLINE hn::Vec<hn::RebindToSigned<D>> countLanes(hn::Vec<hn::RebindToSigned<D>> total, hn::Mask<D> mask) {
    const hn::RebindToSigned<D> di;
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    return hn::IfThenElse(hn::RebindMask(di, mask), hn::Add(total, hn::Set(di, 1)), total);
#else
    return hn::Sub(total, hn::BitCast(di, hn::VecFromMask(D(), mask)));
#endif
}

// Every lane of x by the one-value step; adds their flags to `counts`. Out of line and given
// nothing of the quantizer itself, so that a kernel's quantizers can stay in registers.
template <class D>
HWY_NOINLINE hn::Vec<D> quantizeEachLane(const QuantizerRule& rule, hn::Vec<D> x, QuantizerStatistics& counts) {
    const D d;
    HWY_ALIGN double lanes[hn::MaxLanes(d)];
    hn::Store(x, d, lanes);
    for (size_t i = 0; i < hn::Lanes(d); ++i) {
        const Outcome outcome = rule.kind == QuantizerRule::Kind::floating ? quantizeFloatingDouble(rule, lanes[i])
                                                                             : quantizeFixedDouble(rule, lanes[i]);
        noteFlags(counts, outcome.flags);
        lanes[i] = outcome.value;
    }
    return hn::Load(d, lanes);
}

// A floating format inside IEEE double. |x| = 2^e (1 + f), e from the exponent field of a normal
// double; the significand is rounded at the quantum 2^q of x's binade (or of the format's
// subnormal range), q = max(e, minimum exponent) - t: |x| 2^-q is then exact (a power of two on
// a normal double, with a result no smaller) and below 2^53, and so is the rounded magnitude
// times 2^q for q >= -1022. Zeros pass unchanged, as in the one-value step. Adds the flags to
// `counts`.
//
// Out of line: a kernel inlines its quantize steps at every step of a sample, and the floating
// step inlined there as well made the kernels' compilation several times longer (above all
// with sanitizers) for a rule whose own work outweighs the call.
template <class D>
HWY_NOINLINE hn::Vec<D> quantizeFloatingLanes(const QuantizerRule& rule, hn::Vec<D> x, QuantizerStatistics& counts) {
    using V = hn::Vec<D>;
    using M = hn::Mask<D>;
    const D d;
    const hn::RebindToSigned<D> di;
    const hn::RebindToUnsigned<D> du;
    using VI = hn::Vec<decltype(di)>;
    const V zero = hn::Zero(d);
    const V half = hn::Set(d, 0.5);
    const V magnitudeIn = hn::Abs(x);
    const VI biased = hn::BitCast(di, hn::ShiftRight<52>(hn::BitCast(du, magnitudeIn)));
    const VI quantum = hn::Sub(hn::Max(hn::Sub(biased, hn::Set(di, 1023)), hn::Set(di, rule.minExponent)),
                               hn::Set(di, rule.fractionBits));
    const M isZero = hn::Eq(x, zero);
    const M normal = hn::And(hn::Ge(magnitudeIn, hn::Set(d, 0x1p-1022)),
                             hn::Lt(magnitudeIn, hn::Set(d, std::numeric_limits<double>::infinity())));
    const M inDomain = hn::Or(isZero, hn::And(normal, hn::RebindMask(d, hn::Gt(quantum, hn::Set(di, -1023)))));
    if (!hn::AllTrue(d, inDomain)) return quantizeEachLane<D>(rule, x, counts);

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
    const M roundUp = roundsUpLanes(rule.round, negative, fractional, hn::Gt(fraction, half), hn::Eq(fraction, half),
                                    floorIsOdd);
    const V magnitude = hn::Add(floor, hn::IfThenElseZero(roundUp, hn::Set(d, 1.0)));
    const V rounded = hn::Mul(magnitude, up);
    const V maxFinite = hn::Set(d, rule.maxFinite);
    const M over = hn::AndNot(isZero, hn::Gt(rounded, maxFinite));
    const M lost = hn::AndNot(isZero, hn::Eq(magnitude, zero));  // keeps the sign of x
    const V overflowValue =
        rule.overflow == OverflowMode::inf ? hn::Set(d, std::numeric_limits<double>::infinity()) : maxFinite;
    const V result = hn::CopySignToAbs(hn::IfThenElse(over, overflowValue, rounded), x);
    counts.inexact += hn::CountTrue(d, fractional);
    const size_t positive = hn::CountTrue(d, hn::AndNot(negative, over));
    const size_t negativeOverflows = hn::CountTrue(d, hn::And(negative, over));
    counts.positiveOverflows += positive;
    counts.negativeOverflows += negativeOverflows;
    counts.overflows += positive + negativeOverflows;
    counts.underflows += hn::CountTrue(d, lost);
    return hn::IfThenElse(isZero, x, result);
}

// Counts the steps that took a kernel's rare branch and tells when they are no longer rare: once a
// sixteenth of the steps have taken it, the branch, taken at random, would be mispredicted about as
// often as taken, and a step without the branch is the cheaper one. Both forms of a step give the
// same values and counts, so when the move happens changes only the speed.
struct RareSteps {
    uint64_t taken = 0;
    bool often = false;  // and the steps no longer branch on it

    // A rare step after `operations` lanes of steps, `lanes` a step.
    HWY_INLINE void note(uint64_t operations, size_t lanes) {
        ++taken;
        often = taken >= 16 && taken * 16 * lanes >= operations;
    }
};

// What a kernel fixes at compile time of the rule a quantize step applies: nothing (`any`: the
// rule's kind and rounding are read at run time at every step), or a fixed/ufixed rule with the
// floor rounding, the default of the fixed formats (every step then only rounds and tests), or
// with a rounding to nearest with a tie rule or away from zero (the mode read at run time, one
// test of the rounding error; convergent as well where Round is not relied on).
enum class StepShape : uint8_t { any, floor, nearestOrAway };

// Overflow rules that clamp an out-of-range code to the range (error clamps too: the caller stops
// at the overflow and the value is not used).
inline bool clampsOnOverflow(OverflowMode mode) {
    return mode == OverflowMode::saturate || mode == OverflowMode::symmetric || mode == OverflowMode::error ||
           mode == OverflowMode::inf;
}

// The shape that fits a rule with a vector step.
inline StepShape stepShapeOf(const QuantizerRule& rule) {
    if (rule.kind != QuantizerRule::Kind::fixed) return StepShape::any;
    switch (rule.round) {
        case RoundMode::floor: return StepShape::floor;
        case RoundMode::ceil:
        case RoundMode::fix: return StepShape::any;
        case RoundMode::convergent: return roundIsExact ? StepShape::any : StepShape::nearestOrAway;
        case RoundMode::away:
        case RoundMode::round:
        case RoundMode::nearest:
        case RoundMode::halfdown:
        case RoundMode::halfzero:
        case RoundMode::halfodd: return StepShape::nearestOrAway;
    }
    return StepShape::any;
}

// The shape of three rules that share one, else `any`.
inline StepShape sharedStepShape(const QuantizerRule rules[3]) {
    const StepShape shape = stepShapeOf(rules[0]);
    return stepShapeOf(rules[1]) == shape && stepShapeOf(rules[2]) == shape ? shape : StepShape::any;
}

// One rule in vector registers, with its counts so far. Copyable: a kernel that must be able to
// undo a stretch of work keeps a copy from before it. It refers to its rule, which must outlive
// it and its copies, and everything it hands to code out of line is a copy: a kernel's
// quantizers then never have their address taken and can stay in registers.
template <class D, StepShape Shape = StepShape::any>
class LaneQuantizer {
public:
    using V = hn::Vec<D>;
    using M = hn::Mask<D>;
    using DI = hn::RebindToSigned<D>;
    using VI = hn::Vec<DI>;
    using DU = hn::RebindToUnsigned<D>;
    using VU = hn::Vec<DU>;

    explicit LaneQuantizer(const QuantizerRule& rule)
        : rule_(&rule), kind_(rule.kind), round_(rule.round), overflow_(rule.overflow),
          scaleBelowOne_(rule.scale < 1.0), scale_(hn::Set(D(), rule.scale)), unscale_(hn::Set(D(), rule.unscale)),
          probeMask_(hn::BitCast(D(), hn::Set(DU(), probesMagnitude(rule) ? ~signBit : ~uint64_t{0}))),
          tieSignOfT_(hn::BitCast(D(), hn::Set(DU(), tieRuleOf(rule.round).signOfT))),
          tieMagnitude_(hn::BitCast(D(), hn::Set(DU(), tieRuleOf(rule.round).magnitude))),
          tieTaken_(hn::Set(D(), tieRuleOf(rule.round).taken)),
          commonBelow_(hn::Set(DU(), commonBelow(rule))),
          low_(hn::Set(D(), static_cast<double>(rule.low))), high_(hn::Set(D(), static_cast<double>(rule.high))),
          modulus_(hn::Set(D(), static_cast<double>(rule.wrapMask) + 1.0)),  // 2^W, exact
          inverseModulus_(hn::Set(D(), 1.0 / (static_cast<double>(rule.wrapMask) + 1.0))),
          limit_(hn::Set(D(), anyFiniteValue(rule) ? std::numeric_limits<double>::infinity() : 0x1p52)),
          clamps_(clampsCodes(rule)),
          inexact_(hn::Zero(DI())),
          min_(hn::Set(D(), std::numeric_limits<double>::infinity())),
          max_(hn::Set(D(), -std::numeric_limits<double>::infinity())) {}

    // A vector of values quantized, in lane order.
    HWY_INLINE V apply(V x) {
        operations_ += hn::Lanes(D());
        min_ = extremeKeeping<true>(x, min_);
        max_ = extremeKeeping<false>(x, max_);
        if (Shape != StepShape::any) return applyFixed(x);
        if (kind_ == QuantizerRule::Kind::none) return x;
        if (kind_ == QuantizerRule::Kind::floating) {
            QuantizerStatistics counts;
            const V result = quantizeFloatingLanes<D>(*rule_, x, counts);
            addCounts(spilled_, counts);
            return result;
        }
        return applyFixed(x);
    }

    // The code of each lane of t = x 2^F by the rule's rounding, before the range is applied:
    // for a kernel that holds its values scaled. The sign of t is that of x.
    HWY_INLINE V roundScaled(V t) const { return roundFixed(t, t); }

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
    static constexpr uint64_t signBit = uint64_t{1} << 63;
    static constexpr uint64_t oneBits = 0x3ff0000000000000;  // 1.0

    // The directed roundings, and on the targets whose Round is relied on every rounding (see
    // roundToNearestOrAway), are exact on any finite value; the magnitude's parity and a wrap
    // need codes below 2^52.
    static bool roundsAnyFiniteValue(RoundMode round) {
        return roundIsExact || round == RoundMode::floor || round == RoundMode::ceil || round == RoundMode::fix;
    }
    static bool anyFiniteValue(const QuantizerRule& rule) {
        return roundsAnyFiniteValue(rule.round) && rule.overflow != OverflowMode::wrap;
    }

    // Rules whose rare step clamps the code to the range, with a scaling that is exact on every
    // finite value (the step that clamps as it goes relies on both).
    static bool clampsCodes(const QuantizerRule& rule) {
        return rule.kind == QuantizerRule::Kind::fixed && clampsOnOverflow(rule.overflow) && rule.scale >= 1.0;
    }
    // The bits of 2^52 less those of 1.0.
    static constexpr uint64_t belowTwoTo52 = 0x4330000000000000 - oneBits;

    // The common step's test: a code c is common when the bits of c, or of |c| where the range
    // holds -high .. -1 as well, less those of 1.0 are below commonBelow as unsigned integers,
    // that is 1 <= c (or |c|) <= high: the order of the bits is that of non-negative doubles, and
    // zeros, negative codes where only |c| would pass, NaN and Inf all give larger differences.
    static bool probesMagnitude(const QuantizerRule& rule) { return rule.low <= -rule.high; }
    static uint64_t commonBelow(const QuantizerRule& rule) {
        const bool fromOne = probesMagnitude(rule) || rule.low <= 1;
        if (!fromOne || rule.high < 1) return 0;  // no common step
        const auto high = static_cast<double>(rule.high);
        uint64_t bits;
        static_assert(sizeof bits == sizeof high);
        std::memcpy(&bits, &high, sizeof bits);
        return bits - oneBits + 1;
    }

    static uint64_t sum(VI counts) { return static_cast<uint64_t>(hn::GetLane(hn::SumOfLanes(DI(), counts))); }
    static VI count(VI total, M mask) { return countLanes<D>(total, mask); }

    // The code of x 2^F by the rule's rounding, before the range is applied.
    HWY_INLINE V roundFixed(V x, V signedScaled) const {
        if (Shape == StepShape::floor) return hn::Floor(signedScaled);
        if (Shape == StepShape::nearestOrAway) return roundToNearestOrAway(x, signedScaled);
        switch (round_) {
            case RoundMode::floor: return hn::Floor(signedScaled);
            case RoundMode::ceil: return hn::Ceil(signedScaled);
            case RoundMode::fix: return hn::Trunc(signedScaled);
            case RoundMode::convergent:
                // Round's own ties to even, where it is relied on: no tie test to make.
                if constexpr (roundIsExact) return hn::Round(signedScaled);
                return roundToNearestOrAway(x, signedScaled);
            default: return roundToNearestOrAway(x, signedScaled);
        }
    }

    // A tie rule as the constants of one test of the rounding error e = t - Round(t): e, its sign
    // flipped where t is negative if the rule looks at the sign of t (e is then positive where e
    // and t agree) and dropped if the rule takes the odd neighbour at every tie, equals `taken`
    // at exactly the ties where the rule takes the other neighbour.
    struct TieRule {
        uint64_t signOfT, magnitude;
        double taken;
    };
    static TieRule tieRuleOf(RoundMode round) {
        constexpr uint64_t all = ~uint64_t{0};
        switch (round) {
            case RoundMode::round: return {signBit, all, 0.5};         // away from zero
            case RoundMode::halfzero: return {signBit, all, -0.5};     // toward zero
            case RoundMode::nearest: return {0, all, 0.5};             // up
            case RoundMode::halfdown: return {0, all, -0.5};           // down
            case RoundMode::halfodd: return {0, ~signBit, 0.5};        // odd; Round gave the even one
            default: return {0, all, 1.0};                             // convergent: never, |e| <= 1/2
        }
    }

    // Away from zero, or to nearest with the rule's tie, on the signed value t = x 2^F, exact for
    // every finite t. Round gives the nearest n with ties to even; e = t - n is exact, and at a
    // tie (e = +-1/2, n even) t + e is the other neighbour n + 2e, also exact: each tie rule is
    // a test of e and of the sign of t for taking it, the one test of TieRule, so that the step
    // has no branch on the rule.
    HWY_INLINE V roundToNearestOrAway(V x, V t) const {
        if constexpr (!roundIsExact) return roundMagnitude(x, t);
        if (round_ == RoundMode::away) return hn::CopySignToAbs(hn::Ceil(hn::Abs(t)), t);
        const V nearest = hn::Round(t);
        const V error = hn::Sub(t, nearest);
        const V tested = hn::And(hn::Xor(error, hn::And(t, tieSignOfT_)), tieMagnitude_);
        return hn::IfThenElse(hn::Eq(tested, tieTaken_), hn::Add(t, error), nearest);
    }

    // The code by the floor of the magnitude, its fraction and its parity: for the targets whose
    // Round is not relied on.
    HWY_INLINE V roundMagnitude(V x, V signedScaled) const {
        const D d;
        const V zero = hn::Zero(d);
        const V half = hn::Set(d, 0.5);
        const V scaled = hn::Abs(signedScaled);
        const V floor = hn::Floor(scaled);
        const V fraction = hn::Sub(scaled, floor);
        const V halfFloor = hn::Floor(hn::Mul(floor, half));
        const M floorIsOdd = hn::Ne(hn::Add(halfFloor, halfFloor), floor);
        const M up = roundsUpLanes(round_, hn::Lt(x, zero), hn::Ne(fraction, zero), hn::Gt(fraction, half),
                                   hn::Eq(fraction, half), floorIsOdd);
        const V magnitude = hn::Add(floor, hn::IfThenElseZero(up, hn::Set(d, 1.0)));
        return hn::CopySignToAbs(magnitude, x);
    }

    // fixed/ufixed. The common step, every lane a nonzero code in range, is the rounding and no
    // more: that test fails for NaN, Inf and every overflow, and whatever else lies outside the
    // vector domain below rounds to a zero code, so the rare step sees it.
    HWY_INLINE V applyFixed(V x) {
        const DU du;
        const V signedScaled = hn::Mul(x, scale_);
        const V rounded = roundFixed(x, signedScaled);
        if (rareSteps_.often) return applyFixedClamping(x, signedScaled, rounded);
        const VU probe = hn::Sub(hn::BitCast(du, hn::And(rounded, probeMask_)), hn::Set(du, oneBits));
        // Overflows and zero codes are rare: counted apart, so that the common step counts less.
        if (HWY_UNLIKELY(!hn::AllTrue(du, hn::Lt(probe, commonBelow_)))) return applyFixedRare(x, signedScaled, rounded);
        inexact_ = count(inexact_, hn::Ne(rounded, signedScaled));
        return hn::Mul(rounded, unscale_);
    }

    // The step of a clamping rule whose codes overflow often, as a fold of full-scale samples does:
    // the range is applied and counted here, with no branch on the overflows, for every vector
    // whose codes are nonzero and below 2^52 in magnitude. Such a code is finite and comes from a
    // scaled value below 2^52 (rounding is monotone and every double from 2^52 up is an integer),
    // and with a scale of at least one the scaling is exact: the rare step's domain holds, and
    // this is what its clamping branch does, values and counts alike.
    HWY_INLINE V applyFixedClamping(V x, V signedScaled, V rounded) {
        const D d;
        const DU du;
        const VU probe = hn::Sub(hn::BitCast(du, hn::Abs(rounded)), hn::Set(du, oneBits));
        if (HWY_UNLIKELY(!hn::AllTrue(du, hn::Lt(probe, hn::Set(du, belowTwoTo52))))) {
            return applyFixedRare(x, signedScaled, rounded);
        }
        inexact_ = count(inexact_, hn::Ne(rounded, signedScaled));
        positive_ += hn::CountTrue(d, hn::Gt(rounded, high_));
        negative_ += hn::CountTrue(d, hn::Lt(rounded, low_));
        return hn::Mul(hn::Min(hn::Max(rounded, low_), high_), unscale_);
    }

    // A step with a lane out of range, a zero code or a lane outside the vector domain. The
    // scaling |x| 2^F is exact when it is 0 or not below 2^-1022 (always, for F >= 0); rounding is
    // then exact on it, and so is the magnitude rounding of the other modes below 2^52 (floor,
    // fraction, parity). A wrap is exact for codes and 2^W of at most 52 bits.
    HWY_INLINE V applyFixedRare(V x, V signedScaled, V rounded) {
        // A clamping rule moves to the step above once its rare steps are not rare (RareSteps).
        if (clamps_ && !rareSteps_.often) rareSteps_.note(operations_, hn::Lanes(D()));
        const D d;
        const V zero = hn::Zero(d);
        const V scaled = hn::Abs(signedScaled);
        M inDomain = hn::Lt(scaled, limit_);
        if (scaleBelowOne_) {
            inDomain = hn::And(inDomain, hn::Or(hn::Ge(scaled, hn::Set(d, 0x1p-1022)), hn::Eq(x, zero)));
        }
        if (!hn::AllTrue(d, inDomain)) {
            QuantizerStatistics counts;
            const V result = quantizeEachLane<D>(*rule_, x, counts);
            addCounts(spilled_, counts);
            return result;
        }

        const M inexact = hn::Ne(rounded, signedScaled);
        const V code = hn::Add(rounded, zero);  // +0 for a zero code
        const M zeroCode = hn::Eq(code, zero);
        const M over = hn::Gt(code, high_);
        const M under = hn::Lt(code, low_);
        // Branch-free: overflows come at random, so a branch on them would be mispredicted.
        V result = code;
        switch (overflow_) {
            case OverflowMode::saturate:
            case OverflowMode::symmetric:
            case OverflowMode::error:  // the caller stops at the overflow; the value is not used
            case OverflowMode::inf: result = hn::Min(hn::Max(code, low_), high_); break;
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

    const QuantizerRule* rule_;
    QuantizerRule::Kind kind_;
    RoundMode round_;
    OverflowMode overflow_;
    bool scaleBelowOne_;
    V scale_, unscale_, probeMask_;
    V tieSignOfT_, tieMagnitude_, tieTaken_;  // the tie rule (TieRule)
    VU commonBelow_;
    V low_, high_, modulus_, inverseModulus_, limit_;
    bool clamps_;                // the rule may clamp in the step (clampsCodes)
    RareSteps rareSteps_;        // often: the rule clamps in the step, as its rare steps are not rare
    VI inexact_;
    V min_, max_;
    uint64_t operations_ = 0;
    uint64_t positive_ = 0, negative_ = 0, underflows_ = 0;
    QuantizerStatistics spilled_;  // counts of the lanes taken out of line
};

}  // namespace kov::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // KOV_RUNTIME_QUANTIZE_LANES_HPP
