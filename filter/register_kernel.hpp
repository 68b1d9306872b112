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

#include <cstdint>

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

// Two vectors of samples side by side, as one real value of the steps: each step's operations on
// the first and on the second vector are independent, so the two accumulators' chains of
// dependent steps (add, sum quantization, next tap) overlap instead of each waiting on its own
// last step. The quantizers are those of `one`; counts are sums and the min and max do not
// depend on the order, so the statistics are those of the vectors one after the other.
struct TwoLanes {
    Lanes first;
    Lanes second;
};

template <StepShape Shape>
struct TwoInRegisters {
    using Value = TwoLanes;

    InRegisters<Shape>& one;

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
template <class V, class R, class Coefficient>
HWY_INLINE void filterSamples(R& r, TapLine<typename V::state>& line, const Coefficient& coefficient, int32_t L,
                              int32_t i) {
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
template <class V, StepShape Shape>
void filterVectors(InRegisters<Shape>& quantizers, TapLine<typename V::state>& line,
                   const CoefficientParts<typename V::coefficient>& b, int32_t L, int32_t count) {
    const Tag d;
    // A local copy, which the compiler may keep in registers: the stores to the outputs could
    // otherwise alias the quantizers' counts.
    InRegisters<Shape> r = quantizers;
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
        TwoInRegisters<Shape> two{r};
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
    for (int32_t start = 0; start < M; start += samplesPerBlock) {
        kovPollStop();
        const int32_t count = line.load(x, y, start, M);
        const int32_t vectors = count - count % lanes;
        if (anyErrorMode) {
            // The block is undone and left to the one-at-a-time path if it overflows.
            const InRegisters<Shape> before = r;
            filterVectors<V>(r, line, coefficients, L, vectors);
            if (r.overflowedInErrorMode(before, errorMode)) {
                before.commit();
                line.storeState(s, x, start, 0);
                return start;
            }
        } else {
            filterVectors<V>(r, line, coefficients, L, vectors);
        }
        line.storeOutputs(y, start, vectors);
        if (vectors < count) {
            r.commit();
            line.storeState(s, x, start, vectors);
            return start + vectors;
        }
        line.advance(count);
    }
    r.commit();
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
