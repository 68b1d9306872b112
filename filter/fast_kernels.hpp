// The kernel on plain doubles, many samples side by side: in blocks through the quantizers'
// batches, or in vector registers with the quantizers' rules applied in the kernel.
//
// Each sample goes through the same steps in the same order as in filterColumn; only several
// samples are processed at once, which changes nothing since no output feeds back and the
// quantizers' results depend only on their arguments. Both take S == L >= 1 as checked and every
// number of the call in double mode. Both return how many leading samples they filtered and leave
// the state as it stands before the next one, so that filterColumn can take over the rest.
#pragma once

#include <cstdint>

#include "filter/variants.hpp"

namespace brovatil {

// Filters every sample; for quantizers that all take batches.
template <class V>
int32_t filterColumnInBlocks(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                             const typename V::signal* x, int32_t L, int32_t M);

// Whether the three active quantizers all offer a register rule.
bool registersAvailable();

// Filters whole vectors of samples, on the best Highway target the processor has; leaves the last
// samples that fill no whole vector, and in error mode everything
// from the start of the block of samples in which an error-mode quantizer overflowed, so that
// filterColumn raises the overflow where the one-at-a-time order meets it, with the statistics of
// everything before.
template <class V>
int32_t filterColumnInRegisters(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                                const typename V::signal* x, int32_t L, int32_t M);

#define BROVATIL_DECLARE_FAST(V)                                                                  \
    extern template int32_t filterColumnInBlocks<V>(V::state*, V::state*, const V::coefficient*,  \
                                                    const V::signal*, int32_t, int32_t);          \
    template <>                                                                                   \
    int32_t filterColumnInRegisters<V>(V::state*, V::state*, const V::coefficient*, const V::signal*, \
                                       int32_t, int32_t);
BROVATIL_FOR_EACH_VARIANT(BROVATIL_DECLARE_FAST)
#undef BROVATIL_DECLARE_FAST

}  // namespace brovatil
