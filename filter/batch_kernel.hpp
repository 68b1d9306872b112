// The kernel on plain doubles, many samples side by side, for calls that allow it.
#pragma once

#include <cstdint>

#include "filter/variants.hpp"
#include "numbers/number_array.hpp"

namespace brovatil {

// True when every number of the call is in double mode and the three active quantizers take
// batches: then filterColumnBatched gives exactly what filterColumn gives.
template <class V>
bool canRunBatched(const NumberArray<typename V::state>& y, const NumberArray<typename V::state>& state,
                   const NumberArray<typename V::coefficient>& numerator,
                   const NumberArray<typename V::signal>& x);

// filterColumn with S == L >= 1 already checked. Each sample goes through the same operations in
// the same order as in filterColumn; only several samples are processed at once, which changes
// nothing since no output feeds back and the quantizers' results depend only on their arguments.
template <class V>
void filterColumnBatched(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                         const typename V::signal* x, int32_t L, int32_t M);

#define BROVATIL_DECLARE_BATCHED(V)                                                               \
    extern template bool canRunBatched<V>(const NumberArray<V::state>&, const NumberArray<V::state>&, \
                                          const NumberArray<V::coefficient>&,                     \
                                          const NumberArray<V::signal>&);                         \
    extern template void filterColumnBatched<V>(V::state*, V::state*, const V::coefficient*,      \
                                                const V::signal*, int32_t, int32_t);
BROVATIL_DECLARE_BATCHED(CC)
BROVATIL_DECLARE_BATCHED(CR)
BROVATIL_DECLARE_BATCHED(RC)
BROVATIL_DECLARE_BATCHED(RRC)
BROVATIL_DECLARE_BATCHED(RRR)
#undef BROVATIL_DECLARE_BATCHED

}  // namespace brovatil
