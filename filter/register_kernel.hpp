// The kernel in vector registers: a vector of samples a step, the three active quantizers' rules
// applied in the kernel with the vector steps of the quantizer library, every step of a sample
// fused. Compiled once per Highway target; the best target the processor has runs.
//
// Instantiated by three files per variant, which define BROVATIL_REGISTER_VARIANT and include
// this header once per target through hwy/foreach_target.h (hence the toggled guard): the kernel
// for any rules (filter/register_kernel_<variant>.cpp), and the kernels for one shape of rule in
// all three quantizers (filter/register_kernel_<variant>_<shape>.cpp, which define
// BROVATIL_REGISTER_SHAPE to floor or nearestOrAway). With every rule of the three quantizers
// inlined at each quantize step, one file for all of them took far too long to compile, above all
// with sanitizers, while the fifteen files compile in parallel.
#if defined(BROVATIL_FILTER_REGISTER_KERNEL_HPP) == defined(HWY_TARGET_TOGGLE)
#ifdef BROVATIL_FILTER_REGISTER_KERNEL_HPP
#undef BROVATIL_FILTER_REGISTER_KERNEL_HPP
#else
#define BROVATIL_FILTER_REGISTER_KERNEL_HPP
#endif

#include <hwy/highway.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "arith/quantizer_slots.hpp"
#include "arith/steps.hpp"
#include "filter/fast_kernels.hpp"
#include "filter/tap_line.hpp"
#include "filter/tap_loop.hpp"
#include "host/call_control.hpp"
#include "runtime/quantize/lanes.hpp"

HWY_BEFORE_NAMESPACE();
namespace brovatil::HWY_NAMESPACE {

namespace registers {

namespace hn = hwy::HWY_NAMESPACE;

using Tag = hn::ScalableTag<double>;
using Lanes = hn::Vec<Tag>;
using kov::HWY_NAMESPACE::StepShape;
template <StepShape Shape>
using LaneQuantizer = kov::HWY_NAMESPACE::LaneQuantizer<Tag, Shape>;

// A vector of complex values.
struct LanePair {
    Lanes re;
    Lanes im;
};

// The three quantizers' rules, all of one shape (see runtime/quantize/lanes.hpp).
template <StepShape Shape>
struct InRegisters {
    using Value = Lanes;
    using Complex = LanePair;

    LaneQuantizer<Shape> multiplicand, productLanes, sum;

    // Inlined always: the quantizers' counts must stay in registers across a sample's taps.
    static HWY_INLINE Lanes copy(Lanes a) { return a; }
    static HWY_INLINE void subtract(Lanes& a, Lanes b) { a = hn::Sub(a, b); }
    static HWY_INLINE void add(Lanes& a, Lanes b) { a = hn::Add(a, b); }
    static HWY_INLINE Lanes product(Lanes k, Lanes v) { return hn::Mul(k, v); }
    HWY_INLINE void quantizeMultiplicand(Lanes& v) { v = multiplicand.apply(v); }
    HWY_INLINE void quantizeProduct(Lanes& v) { v = productLanes.apply(v); }
    HWY_INLINE void quantizeSum(Lanes& v) { v = sum.apply(v); }
    static HWY_INLINE LanePair complex(Lanes re, Lanes im) { return {re, im}; }
    static HWY_INLINE LanePair widen(Lanes k) { return {k, hn::Zero(Tag())}; }
    static HWY_INLINE Lanes load(const double* from) { return hn::LoadU(Tag(), from); }
    static HWY_INLINE void store(Lanes v, double* to) { hn::StoreU(v, Tag(), to); }

    // Adds what the steps saw to the quantizers' statistics and counters.
    void commit() const {
        quantizerSlots.multiplicand->addTally(multiplicand.tally());
        quantizerSlots.product->addTally(productLanes.tally());
        quantizerSlots.sum->addTally(sum.tally());
    }
    // Whether an error-mode quantizer overflowed since `before`.
    bool overflowedInErrorMode(const InRegisters& before, const bool errorMode[3]) const {
        return (errorMode[0] && multiplicand.overflows() != before.multiplicand.overflows()) ||
               (errorMode[1] && productLanes.overflows() != before.productLanes.overflows()) ||
               (errorMode[2] && sum.overflows() != before.sum.overflows());
    }
};

inline kov::QuantizerRule ruleOf(const Quantizer* quantizer) {
    kov::QuantizerRule rule;
    quantizer->registerRule(&rule);
    return rule;
}

inline bool stopsAtOverflow(const kov::QuantizerRule& rule) {
    return rule.kind != kov::QuantizerRule::Kind::none && rule.overflow == kov::OverflowMode::error;
}

// Values held as codes, x 2^F, of the one fixed format and rule that all three quantizers share,
// for blocks whose taps and outputs are all codes of its range. Every fold, difference and sum of
// two codes is then an exact integer, which no rounding changes, and every value the multiplicand
// quantizer sees is a code of its range already; only the products round. So a sum step only
// counts overflows and applies the overflow rule, a multiplicand step only notes its input, and a
// product step rounds k c, which is (k x) 2^F exactly: both products round alike, a power of two
// apart, as long as neither leaves the normal doubles (the coefficients are checked for that).
// Zeros may carry either sign here, where the quantizers give +0; no nonzero value depends on it,
// the statistics take zeros as +0, and the outputs are made +0 as they leave.
struct CodeCounts {
    using Counts = hn::Vec<hn::RebindToSigned<Tag>>;
    Lanes min, max;  // of the inputs, in codes
    Counts inexact, underflows, positive, negative;  // positive and negative: overflows
    uint64_t operations = 0;
    kov::HWY_NAMESPACE::RareSteps outOfRange;  // steps with a lane out of the range

    // Written out: the constructor the compiler makes would not be compiled for the target.
    CodeCounts()
        : min(hn::Set(Tag(), std::numeric_limits<double>::infinity())),
          max(hn::Set(Tag(), -std::numeric_limits<double>::infinity())), inexact(hn::Zero(hn::RebindToSigned<Tag>())),
          underflows(hn::Zero(hn::RebindToSigned<Tag>())), positive(hn::Zero(hn::RebindToSigned<Tag>())),
          negative(hn::Zero(hn::RebindToSigned<Tag>())) {}

    HWY_INLINE void see(Lanes v) {
        operations += hn::Lanes(Tag());
        min = kov::HWY_NAMESPACE::extremeKeeping<true>(v, min);
        max = kov::HWY_NAMESPACE::extremeKeeping<false>(v, max);
    }

    static uint64_t total(Counts counts) {
        return static_cast<uint64_t>(hn::GetLane(hn::SumOfLanes(hn::RebindToSigned<Tag>(), counts)));
    }
    uint64_t overflows() const { return total(positive) + total(negative); }

    kov::QuantizerStatistics tally(double unscale) const {
        const Tag d;
        kov::QuantizerStatistics result;
        result.operations = operations;
        result.positiveOverflows = total(positive);
        result.negativeOverflows = total(negative);
        result.overflows = result.positiveOverflows + result.negativeOverflows;
        result.inexact = total(inexact);
        result.underflows = total(underflows);
        // Scaling a code back by 2^-F is exact; a zero counts as +0.
        const double lowest = hn::GetLane(hn::MinOfLanes(d, min)) * unscale + 0.0;
        const double highest = hn::GetLane(hn::MaxOfLanes(d, max)) * unscale + 0.0;
        result.seen = lowest <= highest;
        if (result.seen) {
            result.min = lowest;
            result.max = highest;
        }
        return result;
    }
};

template <StepShape Shape>
struct CodeQuantizers {
    LaneQuantizer<Shape> rounding;  // the shared rule, for the products' rounding
    double unscale;
    kov::OverflowMode overflow;
    Lanes low, high, modulus, inverseModulus;  // modulus 2^W, for a wrap
    bool productsInRange = false;  // no product leaves the range (productsStayInRange)
    CodeCounts multiplicand, product, sum;

    explicit CodeQuantizers(const kov::QuantizerRule& rule)
        : rounding(rule), unscale(rule.unscale), overflow(rule.overflow),
          low(hn::Set(Tag(), static_cast<double>(rule.low))), high(hn::Set(Tag(), static_cast<double>(rule.high))),
          modulus(hn::Set(Tag(), static_cast<double>(rule.wrapMask) + 1.0)),
          inverseModulus(hn::Set(Tag(), 1.0 / (static_cast<double>(rule.wrapMask) + 1.0))) {}

    // Out of line, as the other steps of a block's setting up below: the plug-in stays smaller.
    HWY_NOINLINE void commit() const {
        quantizerSlots.multiplicand->addTally(multiplicand.tally(unscale));
        quantizerSlots.product->addTally(product.tally(unscale));
        quantizerSlots.sum->addTally(sum.tally(unscale));
    }
    bool overflowedInErrorMode(const CodeQuantizers& before, const bool errorMode[3]) const {
        return (errorMode[0] && multiplicand.overflows() != before.multiplicand.overflows()) ||
               (errorMode[1] && product.overflows() != before.product.overflows()) ||
               (errorMode[2] && sum.overflows() != before.sum.overflows());
    }
};

// Codes need one fixed rule in all three quantizers, a scale 2^F with 0 <= F <= 64, and
// coefficients whose products with the largest code stay within 2^51 and, where nonzero, far
// inside the normal doubles, scaled by 2^-F or not. Every step above is then exact: a product
// rounds inside the 2^52 over which the rounding of a scaled value is exact, a fold or sum of two
// codes of the range stays within 2^52, and so does a wrap's residue.
template <class Coefficient>
HWY_NOINLINE bool codesApply(const kov::QuantizerRule rules[3], const CoefficientParts<Coefficient>& coefficients) {
    const kov::QuantizerRule& rule = rules[0];
    const auto same = [&rule](const kov::QuantizerRule& other) {
        return other.kind == rule.kind && other.scale == rule.scale && other.low == rule.low &&
               other.high == rule.high && other.wrapMask == rule.wrapMask && other.round == rule.round &&
               other.overflow == rule.overflow;
    };
    const double largestCode = std::max(std::fabs(static_cast<double>(rule.low)), std::fabs(static_cast<double>(rule.high)));
    if (rule.kind != kov::QuantizerRule::Kind::fixed || !same(rules[1]) || !same(rules[2]) ||
        rule.scale < 1.0 || rule.scale > 0x1p64 || !(largestCode <= 0x1p51)) {
        return false;
    }
    for (const std::vector<double>* part : {&coefficients.re, &coefficients.im}) {
        for (const double k : *part) {
            const double magnitude = std::fabs(k);
            // NaN fails both tests.
            if (!(magnitude * largestCode <= 0x1p51) || (magnitude != 0.0 && !(magnitude >= 0x1p-900))) return false;
        }
    }
    return true;
}

// Whether no product of a coefficient and a code of the range leaves the range, so that the
// product step need not test for an overflow. Rounding to a double is monotone, so the products
// of a coefficient k with the codes lie between k low and k high, and so do their roundings to
// codes, the range's ends being codes themselves.
template <class Coefficient>
HWY_NOINLINE bool productsStayInRange(const kov::QuantizerRule& rule, const CoefficientParts<Coefficient>& coefficients) {
    const auto low = static_cast<double>(rule.low), high = static_cast<double>(rule.high);
    const auto inRange = [low, high](double product) { return product >= low && product <= high; };
    for (const std::vector<double>* part : {&coefficients.re, &coefficients.im}) {
        for (const double k : *part) {
            if (!inRange(k * low) || !inRange(k * high)) return false;
        }
    }
    return true;
}

// Clamps: whether the shared rule clamps (saturate, symmetric, error, inf), fixed per kernel so
// that the common rules' steps carry no test of the rule.
template <StepShape Shape, bool Clamps>
struct InCodes {
    using Value = Lanes;
    using Complex = LanePair;

    CodeQuantizers<Shape> q;

    static HWY_INLINE Lanes copy(Lanes a) { return a; }
    static HWY_INLINE void subtract(Lanes& a, Lanes b) { a = hn::Sub(a, b); }
    static HWY_INLINE void add(Lanes& a, Lanes b) { a = hn::Add(a, b); }
    static HWY_INLINE Lanes product(Lanes k, Lanes v) { return hn::Mul(k, v); }
    HWY_INLINE void quantizeMultiplicand(Lanes& v) { q.multiplicand.see(v); }
    HWY_INLINE void quantizeProduct(Lanes& v) {
        q.product.see(v);
        const Lanes rounded = q.rounding.roundScaled(v);
        const auto inexact = hn::Ne(rounded, v);
        q.product.inexact = kov::HWY_NAMESPACE::countLanes<Tag>(q.product.inexact, inexact);
        // A zero code from a nonzero product: the rounding changed it.
        q.product.underflows = kov::HWY_NAMESPACE::countLanes<Tag>(
            q.product.underflows, hn::And(hn::Eq(rounded, hn::Zero(Tag())), inexact));
        v = q.productsInRange ? rounded : overflowed(q.product, rounded);
    }
    HWY_INLINE void quantizeSum(Lanes& v) {
        q.sum.see(v);
        v = overflowed(q.sum, v);
    }
    static HWY_INLINE LanePair complex(Lanes re, Lanes im) { return {re, im}; }
    static HWY_INLINE LanePair widen(Lanes k) { return {k, hn::Zero(Tag())}; }
    static HWY_INLINE Lanes load(const double* from) { return hn::LoadU(Tag(), from); }
    static HWY_INLINE void store(Lanes v, double* to) { hn::StoreU(v, Tag(), to); }

private:
    // The code after the overflow rule, counting the lanes out of range. In most calls a lane is
    // rarely out of range: the step then only tests the lanes it compared and applies the rule
    // when one is out, which keeps the rule's arithmetic off the chain of dependent sums. At a
    // full scale, folds and sums overflow at random, and once that is not rare (RareSteps) the
    // step applies the rule to every vector without a branch. Both give the same codes and
    // counts: every rule leaves a code in range as it is, but for the sign of a zero, which no
    // result depends on (see CodeCounts). Exact on codes within 2^52: a wrap takes
    // code - 2^W floor((code - low) / 2^W), the residue in [low, low + 2^W), and gives +0 for a
    // zero as the quantizers do.
    HWY_INLINE Lanes overflowed(CodeCounts& counts, Lanes code) const {
        const Tag d;
        const auto over = hn::Gt(code, q.high), under = hn::Lt(code, q.low);
        if (!counts.outOfRange.often) {
            if (HWY_LIKELY(hn::AllFalse(d, hn::Or(over, under)))) return code;
            counts.outOfRange.note(counts.operations, hn::Lanes(d));
        }
        counts.positive = kov::HWY_NAMESPACE::countLanes<Tag>(counts.positive, over);
        counts.negative = kov::HWY_NAMESPACE::countLanes<Tag>(counts.negative, under);
        if constexpr (Clamps) return hn::Min(hn::Max(code, q.low), q.high);
        switch (q.overflow) {
            case kov::OverflowMode::zero: return hn::IfThenZeroElse(hn::Or(over, under), code);
            case kov::OverflowMode::wrap: {
                const Lanes periods = hn::Floor(hn::Mul(hn::Sub(code, q.low), q.inverseModulus));
                return hn::Add(hn::Sub(code, hn::Mul(periods, q.modulus)), hn::Zero(d));
            }
            default: return hn::Min(hn::Max(code, q.low), q.high);
        }
    }
};

// A block's tap line and outputs as codes, for InCodes: copies of the values times 2^F.
template <class State>
class CodeLine {
public:
    explicit CodeLine(int32_t L) : L_(L) {
        for (int part = 0; part < TapLine<State>::parts; ++part) {
            taps_[part].resize(static_cast<std::size_t>(L - 1 + samplesPerBlock));
            out_[part].resize(samplesPerBlock);
        }
    }

    // Takes the taps and outputs of the block's first `count` samples; false when one of them is
    // not a code of [low, high] (NaN and Inf are not), and then the block is left to InRegisters.
    HWY_NOINLINE bool take(TapLine<State>& line, int32_t count, double scale, double low, double high) {
        const Tag d;
        const auto lanes = static_cast<int32_t>(hn::Lanes(d));
        const Lanes scaleLanes = hn::Set(d, scale), lowLanes = hn::Set(d, low), highLanes = hn::Set(d, high);
        // Tested without a branch: a lane of `codes` (`lastCodes`, the values after the last
        // vector) turns false at the first value that is not a code of the range.
        auto codes = hn::FirstN(d, hn::Lanes(d));
        bool lastCodes = true;
        // Scaling by 2^F is exact: a power of two of at least one.
        const auto copy = [&](const double* from, double* to, int32_t n) HWY_ATTR {
            int32_t i = 0;
            for (; i + lanes <= n; i += lanes) {
                const Lanes code = hn::Mul(hn::LoadU(d, from + i), scaleLanes);
                const auto inRange = hn::And(hn::Ge(code, lowLanes), hn::Le(code, highLanes));
                codes = hn::And(codes, hn::And(hn::Eq(hn::Floor(code), code), inRange));
                hn::StoreU(code, d, to + i);
            }
            for (; i < n; ++i) {
                const double code = from[i] * scale;
                lastCodes = lastCodes && std::floor(code) == code && code >= low && code <= high;
                to[i] = code;
            }
        };
        for (int part = 0; part < TapLine<State>::parts; ++part) {
            copy(line.tap(part, L_ - 1), taps_[part].data(), L_ - 1 + count);
            copy(line.out(part), out_[part].data(), count);
        }
        return hn::AllTrue(d, codes) && lastCodes;
    }
    // Gives the block's first `count` outputs back to the line as values, zeros as +0.
    HWY_NOINLINE void giveOutputs(TapLine<State>& line, int32_t count, double unscale) const {
        for (int part = 0; part < TapLine<State>::parts; ++part) {
            for (int32_t i = 0; i < count; ++i) line.out(part)[i] = out_[part][static_cast<std::size_t>(i)] * unscale + 0.0;
        }
    }

    const double* tap(int part, int32_t j) const { return taps_[part].data() + (L_ - 1 - j); }
    double* out(int part) { return out_[part].data(); }

private:
    int32_t L_;
    std::array<std::vector<double>, TapLine<State>::parts> taps_;
    std::array<std::vector<double>, TapLine<State>::parts> out_;
};

// Two vectors of samples side by side, as one real value of the steps: each step's operations on
// the first and on the second vector are independent, so the two accumulators' chains of
// dependent steps (add, sum quantization, next tap) overlap instead of each waiting on its own
// last step. The quantizers are those of `one` (InRegisters or InCodes); counts are sums and the
// min and max do not depend on the order, so the statistics are those of the vectors one after
// the other.
struct TwoLanes {
    Lanes first;
    Lanes second;
};

template <class One>
struct TwoInRegisters {
    using Value = TwoLanes;

    One& one;

    static HWY_INLINE TwoLanes copy(TwoLanes a) { return a; }
    static HWY_INLINE void subtract(TwoLanes& a, TwoLanes b) {
        a = {hn::Sub(a.first, b.first), hn::Sub(a.second, b.second)};
    }
    static HWY_INLINE void add(TwoLanes& a, TwoLanes b) {
        a = {hn::Add(a.first, b.first), hn::Add(a.second, b.second)};
    }
    // Coefficients are the same in every lane, so they stay one vector.
    static HWY_INLINE TwoLanes product(Lanes k, TwoLanes v) { return {hn::Mul(k, v.first), hn::Mul(k, v.second)}; }
    HWY_INLINE void quantizeMultiplicand(TwoLanes& v) {
        one.quantizeMultiplicand(v.first);
        one.quantizeMultiplicand(v.second);
    }
    HWY_INLINE void quantizeProduct(TwoLanes& v) {
        one.quantizeProduct(v.first);
        one.quantizeProduct(v.second);
    }
    HWY_INLINE void quantizeSum(TwoLanes& v) {
        one.quantizeSum(v.first);
        one.quantizeSum(v.second);
    }

    static HWY_INLINE TwoLanes load(const double* from) {
        const Tag d;
        return {hn::LoadU(d, from), hn::LoadU(d, from + hn::Lanes(d))};
    }
    static HWY_INLINE void store(TwoLanes v, double* to) {
        const Tag d;
        hn::StoreU(v.first, d, to);
        hn::StoreU(v.second, d, to + hn::Lanes(d));
    }
};

// The samples from i on that one value of representation `r` holds (a vector, or two).
template <class V, class R, class Line, class Coefficient>
HWY_INLINE void filterSamples(R& r, Line& line, const Coefficient& coefficient, int32_t L, int32_t i) {
    const auto tap = [&line, i](int32_t j) HWY_ATTR {
        if constexpr (TapLine<typename V::state>::parts == 2) {
            return typename R::Complex{R::load(line.tap(0, j) + i), R::load(line.tap(1, j) + i)};
        } else {
            return R::load(line.tap(0, j) + i);
        }
    };
    if constexpr (TapLine<typename V::state>::parts == 2) {
        typename R::Complex acc{R::load(line.out(0) + i), R::load(line.out(1) + i)};
        accumulateTaps(r, acc, tap, coefficient, L);
        R::store(acc.re, line.out(0) + i);
        R::store(acc.im, line.out(1) + i);
    } else {
        typename R::Value acc = R::load(line.out(0) + i);
        accumulateTaps(r, acc, tap, coefficient, L);
        R::store(acc, line.out(0) + i);
    }
}

// Samples 0 .. count - 1 of the line's block, count a multiple of the vector's lanes: for a real
// state two vectors at a time and a last one alone. A complex state takes one vector at a time:
// two of them held more values than the registers, and the spills cost more than the overlap
// gained (CC 14% to 19% slower).
template <class V, class Representation, class Line>
void filterVectors(Representation& quantizers, Line& line, const CoefficientParts<typename V::coefficient>& b,
                   int32_t L, int32_t count) {
    const Tag d;
    // A local copy, which the compiler may keep in registers: the stores to the outputs could
    // otherwise alias the quantizers' counts.
    Representation r = quantizers;
    // Lambdas name the target themselves: clang does not give them the region's.
    const auto coefficient = [&b, d](int32_t k) HWY_ATTR {
        if constexpr (partsOf<typename V::coefficient> == 2) {
            return LanePair{hn::Set(d, b.re[k]), hn::Set(d, b.im[k])};
        } else {
            return hn::Set(d, b.re[k]);
        }
    };
    const auto lanes = static_cast<int32_t>(hn::Lanes(d));
    int32_t i = 0;
    if constexpr (TapLine<typename V::state>::parts == 1) {
        TwoInRegisters<Representation> two{r};
        for (; i + 2 * lanes <= count; i += 2 * lanes) filterSamples<V>(two, line, coefficient, L, i);
    }
    for (; i < count; i += lanes) filterSamples<V>(r, line, coefficient, L, i);
    quantizers = r;
}

template <class V, StepShape Shape>
int32_t filterInRegisters(typename V::state* y, typename V::state* s, const typename V::signal* x,
                          const CoefficientParts<typename V::coefficient>& coefficients, const kov::QuantizerRule rules[3],
                          int32_t L, int32_t M) {
    TapLine<typename V::state> line(s, L);
    const bool errorMode[3] = {stopsAtOverflow(rules[0]), stopsAtOverflow(rules[1]), stopsAtOverflow(rules[2])};
    const bool anyErrorMode = errorMode[0] || errorMode[1] || errorMode[2];
    const auto lanes = static_cast<int32_t>(hn::Lanes(Tag()));
    InRegisters<Shape> r{LaneQuantizer<Shape>(rules[0]), LaneQuantizer<Shape>(rules[1]), LaneQuantizer<Shape>(rules[2])};
    // Blocks whose values are all codes of the rule the three quantizers share go through
    // InCodes, any other through InRegisters; both add to the same statistics. Only the kernels
    // of targets with at least four lanes have InCodes compiled in: each such kernel makes the
    // plug-in larger, and the narrower targets are not the ones that run where speed counts.
    constexpr bool compilesCodes = hn::MaxLanes(Tag()) >= 4;
    const bool codesFit = compilesCodes && codesApply(rules, coefficients);
    CodeQuantizers<Shape> codes(rules[0]);
    codes.productsInRange = codesFit && productsStayInRange(rules[0], coefficients);
    const bool codesClamp = kov::HWY_NAMESPACE::clampsOnOverflow(rules[0].overflow);
    std::optional<CodeLine<typename V::state>> codeLine;
    if (codesFit) codeLine.emplace(L);
    const auto filterBlock = [&](int32_t vectors) HWY_ATTR {
        if constexpr (compilesCodes) {
            const auto low = static_cast<double>(rules[0].low), high = static_cast<double>(rules[0].high);
            if (codesFit && codeLine->take(line, vectors, rules[0].scale, low, high)) {
                const auto filterCodes = [&](auto clamps) HWY_ATTR {
                    InCodes<Shape, decltype(clamps)::value> inCodes{codes};
                    filterVectors<V>(inCodes, *codeLine, coefficients, L, vectors);
                    codes = inCodes.q;
                };
                if (codesClamp) {
                    filterCodes(std::true_type{});
                } else {
                    filterCodes(std::false_type{});
                }
                codeLine->giveOutputs(line, vectors, rules[0].unscale);
                return;
            }
        }
        filterVectors<V>(r, line, coefficients, L, vectors);
    };
    for (int32_t start = 0; start < M; start += samplesPerBlock) {
        kovPollStop();
        const int32_t count = line.load(x, y, start, M);
        const int32_t vectors = count - count % lanes;
        if (anyErrorMode) {
            // The block is undone and left to the one-at-a-time path if it overflows.
            const InRegisters<Shape> before = r;
            const CodeQuantizers<Shape> codesBefore = codes;
            filterBlock(vectors);
            if (r.overflowedInErrorMode(before, errorMode) || codes.overflowedInErrorMode(codesBefore, errorMode)) {
                before.commit();
                codesBefore.commit();
                line.storeState(s, x, start, 0);
                return start;
            }
        } else {
            filterBlock(vectors);
        }
        line.storeOutputs(y, start, vectors);
        if (vectors < count) {
            r.commit();
            codes.commit();
            line.storeState(s, x, start, vectors);
            return start + vectors;
        }
        line.advance(count);
    }
    r.commit();
    codes.commit();
    line.storeState(s, x, M, 0);
    return M;
}

template <class V>
using ShapedKernel = int32_t (*)(typename V::state*, typename V::state*, const typename V::signal*,
                                 const CoefficientParts<typename V::coefficient>&, const kov::QuantizerRule[3], int32_t,
                                 int32_t);

// The kernels compiled for one shape of rule, each in a file of its own, so that a variant's
// kernels compile in parallel.
template <class V>
struct ShapedKernels {
    ShapedKernel<V> floor, nearestOrAway;
};

// The kernel compiled for the shape all three rules share, or the one for any rule.
template <class V>
int32_t filterInRegisters(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                          const typename V::signal* x, int32_t L, int32_t M, const ShapedKernels<V>& shaped) {
    const CoefficientParts<typename V::coefficient> coefficients(b, L);
    const kov::QuantizerRule rules[3] = {ruleOf(quantizerSlots.multiplicand), ruleOf(quantizerSlots.product),
                                         ruleOf(quantizerSlots.sum)};
    switch (kov::HWY_NAMESPACE::sharedStepShape(rules)) {
        case StepShape::any: return filterInRegisters<V, StepShape::any>(y, s, x, coefficients, rules, L, M);
        case StepShape::floor: return shaped.floor(y, s, x, coefficients, rules, L, M);
        case StepShape::nearestOrAway: return shaped.nearestOrAway(y, s, x, coefficients, rules, L, M);
    }
    return 0;
}

}  // namespace registers

// The kernels of the variant the including file names, for this target: the one of the shape
// BROVATIL_REGISTER_SHAPE names where the file defines it, else the entry, which takes the
// shaped ones where the rules allow.
#define BROVATIL_SHAPED_KERNEL(V, SHAPE)                                                          \
    int32_t filterInRegisters_##SHAPE##_##V(V::state* y, V::state* s, const V::signal* x,         \
                                            const CoefficientParts<V::coefficient>& coefficients, \
                                            const kov::QuantizerRule rules[3], int32_t L, int32_t M)
#ifdef BROVATIL_REGISTER_SHAPE
#define BROVATIL_REGISTER_ENTRY(V, SHAPE)                                                         \
    BROVATIL_SHAPED_KERNEL(V, SHAPE) {                                                            \
        return registers::filterInRegisters<V, registers::StepShape::SHAPE>(y, s, x, coefficients, rules, L, M); \
    }
#define BROVATIL_ENTRY_SHAPE BROVATIL_REGISTER_SHAPE
#else
#define BROVATIL_REGISTER_ENTRY(V, SHAPE)                                                         \
    BROVATIL_SHAPED_KERNEL(V, floor);                                                             \
    BROVATIL_SHAPED_KERNEL(V, nearestOrAway);                                                     \
    int32_t filterInRegisters##V(V::state* y, V::state* s, const V::coefficient* b, const V::signal* x, \
                                 int32_t L, int32_t M) {                                          \
        static constexpr registers::ShapedKernels<V> shaped{&filterInRegisters_floor_##V,         \
                                                            &filterInRegisters_nearestOrAway_##V}; \
        return registers::filterInRegisters<V>(y, s, b, x, L, M, shaped);                         \
    }
#define BROVATIL_ENTRY_SHAPE any
#endif
#define BROVATIL_EXPAND_REGISTER_ENTRY(V, SHAPE) BROVATIL_REGISTER_ENTRY(V, SHAPE)
BROVATIL_EXPAND_REGISTER_ENTRY(BROVATIL_REGISTER_VARIANT, BROVATIL_ENTRY_SHAPE)
#undef BROVATIL_ENTRY_SHAPE
#undef BROVATIL_EXPAND_REGISTER_ENTRY
#undef BROVATIL_REGISTER_ENTRY
#undef BROVATIL_SHAPED_KERNEL

}  // namespace brovatil::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE && !defined(BROVATIL_REGISTER_SHAPE)
namespace brovatil {

// The variant's kernel on the best target the processor has.
#define BROVATIL_REGISTER_DISPATCH(V)                                                             \
    HWY_EXPORT(filterInRegisters##V);                                                             \
    template <>                                                                                   \
    int32_t filterColumnInRegisters<V>(V::state * y, V::state * s, const V::coefficient* b,       \
                                       const V::signal* x, int32_t L, int32_t M) {                \
        return HWY_DYNAMIC_DISPATCH(filterInRegisters##V)(y, s, b, x, L, M);                      \
    }
#define BROVATIL_EXPAND_REGISTER_DISPATCH(V) BROVATIL_REGISTER_DISPATCH(V)
BROVATIL_EXPAND_REGISTER_DISPATCH(BROVATIL_REGISTER_VARIANT)
#undef BROVATIL_EXPAND_REGISTER_DISPATCH
#undef BROVATIL_REGISTER_DISPATCH

}  // namespace brovatil
#endif  // HWY_ONCE && !BROVATIL_REGISTER_SHAPE

#endif  // BROVATIL_FILTER_REGISTER_KERNEL_HPP
