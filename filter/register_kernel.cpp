// The kernel in vector registers: four samples a step, the three active quantizers' rules applied
// in the kernel with the vector steps of the quantizer library, every step of a sample fused.
#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "arith/quantizer_slots.hpp"
#include "filter/fast_kernels.hpp"
#include "filter/tap_line.hpp"
#include "runtime/quantize/lanes.hpp"

// Everything below is compiled for AVX2 and runs only where registersAvailable() says the
// processor has it. The steps and the tap loop are first included here, so that their
// instantiations for the register representation are AVX2 code too; those instantiations have
// internal linkage (the representation lives in an unnamed namespace), so they never stand in for
// the baseline code of other files.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#include "arith/steps.hpp"
#include "filter/tap_loop.hpp"

namespace brovatil {

namespace {

using Lanes = __m256d;

// Four complex values (a template argument would drop the vector type's attributes).
struct LanePair {
    Lanes re;
    Lanes im;
};

struct InRegisters {
    using Value = Lanes;
    using Complex = LanePair;

    kov::LaneQuantizer multiplicand, productLanes, sum;

    static Lanes copy(const Lanes& a) { return a; }
    static void subtract(Lanes& a, const Lanes& b) { a = _mm256_sub_pd(a, b); }
    static void add(Lanes& a, const Lanes& b) { a = _mm256_add_pd(a, b); }
    static Lanes product(const Lanes& k, const Lanes& v) { return _mm256_mul_pd(k, v); }
    void quantizeMultiplicand(Lanes& v) { v = multiplicand.apply(v); }
    void quantizeProduct(Lanes& v) { v = productLanes.apply(v); }
    void quantizeSum(Lanes& v) { v = sum.apply(v); }
    static Complex complex(const Lanes& re, const Lanes& im) { return {re, im}; }
    static Complex widen(const Lanes& k) { return {k, _mm256_setzero_pd()}; }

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

kov::QuantizerRule ruleOf(const Quantizer* quantizer) {
    kov::QuantizerRule rule;
    quantizer->registerRule(&rule);
    return rule;
}

// Samples 0 .. count - 1 of the line's block, count a multiple of four.
template <class V>
void filterVectors(InRegisters& r, TapLine<typename V::state>& line, const CoefficientParts<typename V::coefficient>& b,
                   int32_t L, int32_t count) {
    constexpr bool complexState = TapLine<typename V::state>::parts == 2;
    constexpr bool complexCoefficient = partsOf<typename V::coefficient> == 2;
    // Lambdas name the target themselves: clang does not give them the region's.
    const auto coefficient = [&b](int32_t k) KOV_AVX2 {
        if constexpr (complexCoefficient) {
            return LanePair{_mm256_set1_pd(b.re[k]), _mm256_set1_pd(b.im[k])};
        } else {
            return _mm256_set1_pd(b.re[k]);
        }
    };
    for (int32_t i = 0; i < count; i += 4) {
        const auto tap = [&line, i](int32_t j) KOV_AVX2 {
            if constexpr (complexState) {
                return LanePair{_mm256_loadu_pd(line.tap(0, j) + i), _mm256_loadu_pd(line.tap(1, j) + i)};
            } else {
                return _mm256_loadu_pd(line.tap(0, j) + i);
            }
        };
        if constexpr (complexState) {
            LanePair acc{_mm256_loadu_pd(line.out(0) + i), _mm256_loadu_pd(line.out(1) + i)};
            accumulateTaps(r, acc, tap, coefficient, L);
            _mm256_storeu_pd(line.out(0) + i, acc.re);
            _mm256_storeu_pd(line.out(1) + i, acc.im);
        } else {
            Lanes acc = _mm256_loadu_pd(line.out(0) + i);
            accumulateTaps(r, acc, tap, coefficient, L);
            _mm256_storeu_pd(line.out(0) + i, acc);
        }
    }
}

template <class V>
int32_t filterInRegisters(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                          const typename V::signal* x, int32_t L, int32_t M) {
    const CoefficientParts<typename V::coefficient> coefficients(b, L);
    TapLine<typename V::state> line(s, L);
    const Quantizer* active[3] = {quantizerSlots.multiplicand, quantizerSlots.product, quantizerSlots.sum};
    const kov::QuantizerRule rules[3] = {ruleOf(active[0]), ruleOf(active[1]), ruleOf(active[2])};
    const bool errorMode[3] = {rules[0].overflow == kov::OverflowMode::error && rules[0].kind != kov::QuantizerRule::Kind::none,
                               rules[1].overflow == kov::OverflowMode::error && rules[1].kind != kov::QuantizerRule::Kind::none,
                               rules[2].overflow == kov::OverflowMode::error && rules[2].kind != kov::QuantizerRule::Kind::none};
    const bool stopsAtOverflow = errorMode[0] || errorMode[1] || errorMode[2];
    InRegisters r{kov::LaneQuantizer(rules[0]), kov::LaneQuantizer(rules[1]), kov::LaneQuantizer(rules[2])};
    for (int32_t start = 0; start < M; start += samplesPerBlock) {
        const int32_t count = line.load(x, y, start, M);
        const int32_t vectors = count - count % 4;
        if (stopsAtOverflow) {
            // The block is undone and left to the one-at-a-time path if it overflows.
            const InRegisters before = r;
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

}  // namespace

template <class V>
int32_t filterColumnInRegisters(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                                const typename V::signal* x, int32_t L, int32_t M) {
    return filterInRegisters<V>(y, s, b, x, L, M);
}

#define BROVATIL_DEFINE_REGISTERS(V)                                                              \
    template int32_t filterColumnInRegisters<V>(V::state*, V::state*, const V::coefficient*,      \
                                                const V::signal*, int32_t, int32_t);
BROVATIL_FOR_EACH_VARIANT(BROVATIL_DEFINE_REGISTERS)
#undef BROVATIL_DEFINE_REGISTERS

}  // namespace brovatil

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace brovatil {

bool registersAvailable() {
    kov::QuantizerRule rule;
    return kov::hasVectorLanes() && quantizerSlots.multiplicand->registerRule(&rule) &&
           quantizerSlots.product->registerRule(&rule) && quantizerSlots.sum->registerRule(&rule);
}

}  // namespace brovatil
