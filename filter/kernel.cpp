// The one-at-a-time kernel, the channel loop with its choice of path, and the trace mode, compiled
// for the five variants.
#include "filter/kernel.hpp"

#include <algorithm>
#include <new>

#include "arith/quantized_ops.hpp"
#include "filter/fast_kernels.hpp"
#include "filter/state_steps.hpp"
#include "filter/tap_loop.hpp"
#include "numbers/conversions.hpp"

namespace brovatil {

namespace {

constexpr const char* lengthMismatch = "brovatil: length(zi) must be equal to length(numerator).";

// Signals shorter than this stay on the one-at-a-time path, which is cheaper for them.
constexpr int32_t fewestFastSamples = 32;

// Sum of the counters of the three quantizers the arithmetic applies, in 32-bit wrap-around.
uint32_t activeCounterSum() {
    uint32_t total = static_cast<uint32_t>(quantizerSlots.sum->counter);
    total += static_cast<uint32_t>(quantizerSlots.product->counter);
    total += static_cast<uint32_t>(quantizerSlots.multiplicand->counter);
    return total;
}

template <class Element>
void copyState(Element* target, const Element* source, int32_t S) {
    for (int32_t j = 0; j < S; ++j) target[j] = source[j];
}

bool isDoubleMode(const number& value) { return !value.isMultiplePrecision(); }
bool isDoubleMode(const ComplexNumber& value) { return isDoubleMode(value.re) && isDoubleMode(value.im); }

template <class Element>
bool allDoubleMode(const NumberArray<Element>& numbers) {
    return std::all_of(numbers.data(), numbers.data() + numbers.size(),
                       [](const Element& value) { return isDoubleMode(value); });
}

bool allTakeBatches() {
    return quantizerSlots.multiplicand->quantizesBatches() && quantizerSlots.product->quantizesBatches() &&
           quantizerSlots.sum->quantizesBatches();
}

// The fastest path that gives exactly what the one-at-a-time path gives. The length check and an
// empty numerator stay with filterColumn.
template <class V>
KernelPath choosePath(const NumberArray<typename V::state>& y, const NumberArray<typename V::state>& state,
                      const NumberArray<typename V::coefficient>& numerator,
                      const NumberArray<typename V::signal>& x, const FilterShape& shape) {
    if (shape.S != shape.L || shape.L == 0 || shape.M < fewestFastSamples || !allDoubleMode(numerator) ||
        !allDoubleMode(x) || !allDoubleMode(state) || !allDoubleMode(y)) {
        return KernelPath::oneAtATime;
    }
    if (registersAvailable()) return KernelPath::registers;
    if (allTakeBatches()) return KernelPath::blocks;
    return KernelPath::oneAtATime;
}

template <class V>
void traceChannel(NumberArray<typename V::state>& y, NumberArray<typename V::state>& state,
                  const NumberArray<typename V::coefficient>& numerator,
                  const NumberArray<typename V::signal>& x, const FilterShape& shape, FilterPlaces places) {
    const int32_t L = shape.L, M = shape.M, S = shape.S;
    // The history has M + 1 columns, which a 32-bit column count cannot hold when M is at its
    // maximum: such a history could not be allocated either.
    if (M == INT32_MAX) throw std::bad_alloc();
    const int64_t columns = static_cast<int64_t>(M) + 1;
    NumberArray<typename V::state> history(static_cast<int64_t>(S) * columns);
    HostArray* stepCounts = ulaCreateDoubleMatrix(M, 1, 0);
    *places.stepCounts = stepCounts;
    double* counts = ulaGetRealData(stepCounts);
    copyState(history.data(), state.data(), S);
    for (int32_t j = 0; j < M; ++j) {
        const uint32_t before = activeCounterSum();
        filterColumn<V>(y.data() + j, state.data(), numerator.data(), x.data() + j, L, 1, S);
        copyState(history.data() + static_cast<int64_t>(S) * (j + 1), state.data(), S);
        const uint32_t after = activeCounterSum();
        counts[j] = static_cast<double>(static_cast<int32_t>(after - before));
    }
    *places.zf = numbersToMatrix(history, S, static_cast<int32_t>(columns));
}

}  // namespace

template <class V>
void filterColumn(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                  const typename V::signal* x, int32_t L, int32_t M, int32_t S) {
    if (S != L) kovErrMsgTxt(lengthMismatch);
    // An empty numerator leaves no state to store a sample in and no tap: y stays zero.
    if (L == 0) return;
    const auto tap = [s](int32_t j) -> const typename V::state& { return s[j]; };
    const auto coefficient = [b](int32_t k) -> const typename V::coefficient& { return b[k]; };
    for (int32_t m = 0; m < M; ++m) {
        storeInput(s[0], x[m]);
        steps::accumulateTaps(oneAtATime, y[m], tap, coefficient, L);
        for (int32_t j = L - 1; j >= 1; --j) s[j] = s[j - 1];
    }
}

template <class V>
KernelPath runFilter(NumberArray<typename V::state>& y, NumberArray<typename V::state>& state,
                     const NumberArray<typename V::coefficient>& numerator,
                     const NumberArray<typename V::signal>& x, const FilterShape& shape, FilterPlaces places) {
    if (shape.traceMode) {
        traceChannel<V>(y, state, numerator, x, shape, places);
        return KernelPath::oneAtATime;
    }
    const KernelPath path = shape.N > 0 ? choosePath<V>(y, state, numerator, x, shape) : KernelPath::none;
    const int32_t L = shape.L, M = shape.M, S = shape.S;
    for (int32_t n = 0; n < shape.N; ++n) {
        const int64_t signalStart = static_cast<int64_t>(n) * M;
        auto* channelY = y.data() + signalStart;
        auto* channelState = state.data() + static_cast<int64_t>(n) * S;
        const auto* channelX = x.data() + signalStart;
        int32_t done = 0;
        switch (path) {
            case KernelPath::registers:
                done = filterColumnInRegisters<V>(channelY, channelState, numerator.data(), channelX, L, M);
                break;
            case KernelPath::blocks:
                done = filterColumnInBlocks<V>(channelY, channelState, numerator.data(), channelX, L, M);
                break;
            case KernelPath::oneAtATime:
            case KernelPath::none: break;
        }
        // What a faster path left: the whole channel, a few last samples, or in error mode the
        // samples from a block that overflowed, where this path raises the overflow.
        if (done < M || M <= 0) {
            filterColumn<V>(channelY + done, channelState, numerator.data(), channelX + done, L, M - done, S);
        }
    }
    *places.zf = numbersToMatrix(state, S, shape.N);
    return path;
}

#define BROVATIL_DEFINE_VARIANT(V)                                                                \
    template void filterColumn<V>(V::state*, V::state*, const V::coefficient*, const V::signal*,  \
                                  int32_t, int32_t, int32_t);                                     \
    template KernelPath runFilter<V>(NumberArray<V::state>&, NumberArray<V::state>&,              \
                                     const NumberArray<V::coefficient>&, const NumberArray<V::signal>&, \
                                     const FilterShape&, FilterPlaces);
BROVATIL_FOR_EACH_VARIANT(BROVATIL_DEFINE_VARIANT)
#undef BROVATIL_DEFINE_VARIANT

}  // namespace brovatil
