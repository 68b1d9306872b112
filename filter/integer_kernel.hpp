// The kernel on scaled integers, for multiple-precision calls whose three active quantizers are
// fixed point: the one-at-a-time path's results, rounding at the numbers' precision included,
// without an MPFR operation per step.
#pragma once

#include <cstdint>

#include "filter/variants.hpp"
#include "host/quantizer_rule.hpp"
#include "numbers/number_array.hpp"

namespace brovatil {

// What a call's values need: every number multiple precision of one precision p (coefficients of
// p bits or fewer, in either mode), the grid E of
// the values (signal, state, Y and every format's quantum are multiples of 2^-E) and K of the
// coefficients, and bounds showing that no value the filter forms needs more bits than the
// kernel's integers hold (see planIntegerFilter).
struct IntegerPlan {
    kov::FixedPointRule multiplicand, product, sum;
    uint32_t precision = 0;
    int32_t grid = 0;
    int32_t coefficientGrid = 0;
    // Whether every exact product fits 126 bits on the products' grid G: the kernel then filters
    // blocks of samples at a time with products as plain integers; else one sample at a time with
    // products of up to 256 bits on the grid E + K.
    bool productsInWords = false;
    // G = max(Fm + K, Fp), with the multiplicand's results held as its codes (on the grid Fm): a
    // product of a coefficient and a quantized multiplicand is a multiple of 2^-(Fm + K), and G
    // no coarser than the product quantizer's codes.
    int32_t productGrid = 0;
    // Bounds on the magnitudes of every exact fold of two taps (below 2^foldBits on the grid E),
    // every other exact difference or sum (2^sumBits) and every exact product in words
    // (2^productBits on the grid G).
    int32_t foldBits = 0, sumBits = 0, productBits = 0;
};

// Whether the integer kernel can filter this call exactly (S == L >= 1 checked by the caller),
// from the active quantizers' formats and the values themselves; if so, its plan. False for a
// quantizer that is not fixed point or wider than the kernel's integers, a number in double mode
// or of another precision, NaN or Inf, and values whose grids or magnitudes lie too far apart.
template <class V>
bool planIntegerFilter(const NumberArray<typename V::state>& y, const NumberArray<typename V::state>& state,
                       const NumberArray<typename V::coefficient>& numerator,
                       const NumberArray<typename V::signal>& x, int32_t L, IntegerPlan* plan);

// Filters samples 0 .. M-1 of one channel with a plan of planIntegerFilter, and returns how many
// it filtered: M, or in error mode the sample at which an error-mode quantizer overflowed, with
// the statistics of everything before it and the state as it stands before it, so that
// filterColumn raises the overflow there.
template <class V>
int32_t filterColumnInIntegers(const IntegerPlan& plan, typename V::state* y, typename V::state* s,
                               const typename V::coefficient* b, const typename V::signal* x, int32_t L, int32_t M);

#define BROVATIL_DECLARE_INTEGERS(V)                                                              \
    extern template bool planIntegerFilter<V>(const NumberArray<V::state>&, const NumberArray<V::state>&, \
                                              const NumberArray<V::coefficient>&,                 \
                                              const NumberArray<V::signal>&, int32_t, IntegerPlan*); \
    extern template int32_t filterColumnInIntegers<V>(const IntegerPlan&, V::state*, V::state*,   \
                                                      const V::coefficient*, const V::signal*,    \
                                                      int32_t, int32_t);
BROVATIL_FOR_EACH_VARIANT(BROVATIL_DECLARE_INTEGERS)
#undef BROVATIL_DECLARE_INTEGERS

}  // namespace brovatil
