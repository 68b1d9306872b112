// The one body of the kernel, channel loop and trace mode, compiled for the five variants.
#include "filter/kernel.hpp"

#include <new>

#include "arith/quantized_ops.hpp"
#include "filter/batch_kernel.hpp"
#include "filter/parallel_filter.hpp"
#include "filter/state_steps.hpp"
#include "gateway/quantizer_slots.hpp"
#include "host/call_control.hpp"
#include "numbers/conversions.hpp"

namespace brovatil {

namespace {

constexpr const char* lengthMismatch = "brovatil: length(zi) must be equal to length(numerator).";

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

// Samples 0 .. count - 1 of channel 0 one at a time, from state s: the state after sample j into
// history column j, the rise of the active counters over it into counts[j].
template <class V>
void traceSamples(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                  const typename V::signal* x, int32_t L, int32_t S, int32_t count,
                  typename V::state* history, double* counts) {
    for (int32_t j = 0; j < count; ++j) {
        const uint32_t before = activeCounterSum();
        filterColumn<V>(y + j, s, b, x + j, L, 1, S);
        copyState(history + static_cast<int64_t>(S) * j, s, S);
        const uint32_t after = activeCounterSum();
        counts[j] = static_cast<double>(static_cast<int32_t>(after - before));
    }
}

template <class V>
void traceChannel(NumberArray<typename V::state>& y, NumberArray<typename V::state>& state,
                  const NumberArray<typename V::coefficient>& numerator,
                  const NumberArray<typename V::signal>& x, int32_t L, int32_t M, int32_t S,
                  HostArray** stepCountsPlace, HostArray** zfPlace) {
    // The history has M + 1 columns, which a 32-bit column count cannot hold when M is at its
    // maximum: such a history could not be allocated either.
    if (M == INT32_MAX) throw std::bad_alloc();
    const int64_t columns = static_cast<int64_t>(M) + 1;
    NumberArray<typename V::state> history(static_cast<int64_t>(S) * columns);
    HostArray* stepCounts = ulaCreateDoubleMatrix(M, 1, 0);
    *stepCountsPlace = stepCounts;
    double* counts = ulaGetRealData(stepCounts);
    copyState(history.data(), state.data(), S);
    // Blocks of samples on several threads count in their own copies of the quantizers, so the
    // counter rises of each sample are its own there too.
    const auto traceBlock = [&](const SampleBlock& block, auto* blockY, auto* s, const auto* blockX) {
        traceSamples<V>(blockY, s, numerator.data(), blockX, L, S, block.count,
                        history.data() + static_cast<int64_t>(S) * (block.first + 1), counts + block.first);
    };
    const bool parallel = S == L && filterInBlocks(planParallelFilter(L, M, 1), y, state, x, L, M, 1, traceBlock);
    if (!parallel) traceSamples<V>(y.data(), state.data(), numerator.data(), x.data(), L, S, M, history.data() + S, counts);
    *zfPlace = numbersToMatrix(history, S, static_cast<int32_t>(columns));
}

}  // namespace

template <class V>
void filterColumn(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                  const typename V::signal* x, int32_t L, int32_t M, int32_t S) {
    if (S != L) kovErrMsgTxt(lengthMismatch);
    // An empty numerator leaves no state to store a sample in and no tap: y stays zero.
    if (L == 0) return;
    const bool odd = L % 2 != 0;
    const int32_t pairs = odd ? (L - 1) / 2 : L / 2;
    for (int32_t m = 0; m < M; ++m) {
        kovPollStop();
        storeInput(s[0], x[m]);
        // y[m] starts at the zero the gateway stored: the first accumulation already passes the
        // sum quantizer.
        for (int32_t k = 0; k < pairs; ++k) {
            const auto folded = fold(s[k], s[L - 1 - k]);
            multiplyAccumulate(y[m], b[k], folded);
        }
        if (odd) multiplyAccumulate(y[m], b[pairs], s[pairs]);
        for (int32_t j = L - 1; j >= 1; --j) s[j] = s[j - 1];
    }
}

template <class V>
void runFilter(NumberArray<typename V::state>& y, NumberArray<typename V::state>& state,
               const NumberArray<typename V::coefficient>& numerator,
               const NumberArray<typename V::signal>& x, int32_t L, int32_t M, int32_t S, int32_t N,
               bool traceMode, HostArray** stepCountsPlace, HostArray** zfPlace) {
    if (traceMode) {
        traceChannel<V>(y, state, numerator, x, L, M, S, stepCountsPlace, zfPlace);
        return;
    }
    // Where the batched kernel gives the same result, it runs instead; the length check and an
    // empty numerator stay with filterColumn, and so do signals too short to repay setting up batches.
    constexpr int32_t fewestBatchedSamples = 32;
    const bool batchable = S == L && L > 0 && M >= fewestBatchedSamples && canRunBatched<V>(y, state, numerator, x);
    const auto filterSamples = [&](auto* channelY, auto* channelState, const auto* channelX, int32_t count) {
        if (batchable && count >= fewestBatchedSamples) {
            filterColumnBatched<V>(channelY, channelState, numerator.data(), channelX, L, count);
        } else {
            filterColumn<V>(channelY, channelState, numerator.data(), channelX, L, count, S);
        }
    };
    const auto filterBlock = [&](const SampleBlock& block, auto* blockY, auto* s, const auto* blockX) {
        filterSamples(blockY, s, blockX, block.count);
    };
    const bool parallel = S == L && filterInBlocks(planParallelFilter(L, M, N), y, state, x, L, M, N, filterBlock);
    for (int32_t n = 0; n < N && !parallel; ++n) {
        const int64_t signalStart = static_cast<int64_t>(n) * M;
        filterSamples(y.data() + signalStart, state.data() + static_cast<int64_t>(n) * S, x.data() + signalStart, M);
    }
    *zfPlace = numbersToMatrix(state, S, N);
}

#define BROVATIL_DEFINE_VARIANT(V)                                                                \
    template void filterColumn<V>(V::state*, V::state*, const V::coefficient*, const V::signal*,  \
                                  int32_t, int32_t, int32_t);                                     \
    template void runFilter<V>(NumberArray<V::state>&, NumberArray<V::state>&,                    \
                               const NumberArray<V::coefficient>&, const NumberArray<V::signal>&, \
                               int32_t, int32_t, int32_t, int32_t, bool, HostArray**, HostArray**);
BROVATIL_DEFINE_VARIANT(CC)
BROVATIL_DEFINE_VARIANT(CR)
BROVATIL_DEFINE_VARIANT(RC)
BROVATIL_DEFINE_VARIANT(RRC)
BROVATIL_DEFINE_VARIANT(RRR)
#undef BROVATIL_DEFINE_VARIANT

}  // namespace brovatil
