// The one tap loop of the filter, over any representation of the values (see arith/steps.hpp).
// Written once for every Highway target, with the toggled guard of arith/steps.hpp.
#if defined(BROVATIL_FILTER_TAP_LOOP_HPP) == defined(HWY_TARGET_TOGGLE)
#ifdef BROVATIL_FILTER_TAP_LOOP_HPP
#undef BROVATIL_FILTER_TAP_LOOP_HPP
#else
#define BROVATIL_FILTER_TAP_LOOP_HPP
#endif

#include <hwy/highway.h>

#include <cstdint>

#include "arith/steps.hpp"

HWY_BEFORE_NAMESPACE();
namespace brovatil::HWY_NAMESPACE {

// One output sample: for k = 0 .. P-1 the fold of taps k and L-1-k, multiplied by coefficient k
// and accumulated into y; then, for odd L, coefficient P times tap P (no fold). `tap(j)` gives
// state element j of the sample, `coefficient(k)` the k-th coefficient, both in representation r.
// y starts where the caller left it: for the filter, the zero the gateway stored, so the first
// accumulation already passes the sum quantizer.
template <class R, class Acc, class Tap, class Coefficient>
HWY_INLINE void accumulateTaps(R& r, Acc& y, const Tap& tap, const Coefficient& coefficient, int32_t L) {
    const int32_t pairs = L / 2;
    for (int32_t k = 0; k < pairs; ++k) {
        const auto folded = fold(r, tap(k), tap(L - 1 - k));
        multiplyAccumulate(r, y, coefficient(k), folded);
    }
    if (L % 2 != 0) multiplyAccumulate(r, y, coefficient(pairs), tap(pairs));
}

}  // namespace brovatil::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // BROVATIL_FILTER_TAP_LOOP_HPP
