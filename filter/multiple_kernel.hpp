// The kernel for calls with multiple-precision numbers: the one-at-a-time steps on numbers that
// live for the whole loop.
#pragma once

#include <cstdint>
#include <functional>

#include "filter/variants.hpp"

namespace brovatil {

// Filters the M samples of one channel exactly as filterColumn does (the same values, precisions
// and modes, the same quantize calls in the same order), with every value the steps make kept in
// scratch numbers reused from tap to tap and sample to sample, so that multiple-precision
// arithmetic takes no MPFR storage per operation. Takes S == L >= 1 as checked.
template <class V>
void filterColumnMultiple(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                          const typename V::signal* x, int32_t L, int32_t M);

// Called with m after sample m, the state as the one-at-a-time loop leaves it.
using SampleDone = std::function<void(int32_t)>;

// As filterColumnMultiple, for the trace mode: calls sampleDone after each sample.
template <class V>
void traceColumnMultiple(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                         const typename V::signal* x, int32_t L, int32_t M, const SampleDone& sampleDone);

#define BROVATIL_DECLARE_MULTIPLE(V)                                                              \
    extern template void filterColumnMultiple<V>(V::state*, V::state*, const V::coefficient*,     \
                                                 const V::signal*, int32_t, int32_t);             \
    extern template void traceColumnMultiple<V>(V::state*, V::state*, const V::coefficient*,      \
                                                const V::signal*, int32_t, int32_t, const SampleDone&);
BROVATIL_FOR_EACH_VARIANT(BROVATIL_DECLARE_MULTIPLE)
#undef BROVATIL_DECLARE_MULTIPLE

}  // namespace brovatil
