// The one-at-a-time kernel, the channel loop with its choice of path, and the trace mode, compiled
// for the five variants.
#include "filter/kernel.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <type_traits>

#include "arith/quantized_ops.hpp"
#include "filter/fast_kernels.hpp"
#include "filter/integer_kernel.hpp"
#include "filter/multiple_kernel.hpp"
#include "filter/parallel_filter.hpp"
#include "filter/state_steps.hpp"
#include "filter/tap_loop.hpp"
#include "host/call_control.hpp"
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
    if (numbers.knownDoubleMode()) return true;
    std::atomic<bool> all{true};
    forEachElementRange(numbers.size(), [&](int64_t begin, int64_t end) {
        const Element* first = numbers.data();
        if (!std::all_of(first + begin, first + end, [](const Element& value) { return isDoubleMode(value); })) {
            all.store(false);
        }
    });
    return all.load();
}

bool allTakeBatches() {
    return quantizerSlots.multiplicand->quantizesBatches() && quantizerSlots.product->quantizesBatches() &&
           quantizerSlots.sum->quantizesBatches();
}

// Whether each active quantizer's results depend on nothing but the value it is given: not a
// caller's own class whose quantize may look at more (the very number object it is handed), so
// that its calls keep the one-at-a-time path.
bool allQuantizeValuesAlone() {
    return quantizerSlots.multiplicand->quantizesValuesAlone() && quantizerSlots.product->quantizesValuesAlone() &&
           quantizerSlots.sum->quantizesValuesAlone();
}

template <class V>
bool anyMultiplePrecision(const NumberArray<typename V::state>& y, const NumberArray<typename V::state>& state,
                          const NumberArray<typename V::coefficient>& numerator,
                          const NumberArray<typename V::signal>& x) {
    return !allDoubleMode(numerator) || !allDoubleMode(x) || !allDoubleMode(state) || !allDoubleMode(y);
}

// Whether a call of this shape may take a path other than one at a time.
bool fastPathShape(const FilterShape& shape) { return shape.S == shape.L && shape.L > 0 && shape.M > 0; }

// The fastest path that gives exactly what the one-at-a-time path gives, for a call of a fast
// path's shape whose numbers are all in double mode.
KernelPath chooseDoubleModePath(const FilterShape& shape) {
    if (shape.M < fewestFastSamples) return KernelPath::oneAtATime;
    if (registersAvailable()) return KernelPath::registers;
    if (allTakeBatches()) return KernelPath::blocks;
    return KernelPath::oneAtATime;
}

// The fastest path that gives exactly what the one-at-a-time path gives. The length check and an
// empty numerator stay with filterColumn.
// In multiple precision the integer path pays from the first sample on; it fills `plan`.
template <class V>
KernelPath choosePath(const NumberArray<typename V::state>& y, const NumberArray<typename V::state>& state,
                      const NumberArray<typename V::coefficient>& numerator,
                      const NumberArray<typename V::signal>& x, const FilterShape& shape, IntegerPlan* plan) {
    if (!fastPathShape(shape)) return KernelPath::oneAtATime;
    if (anyMultiplePrecision<V>(y, state, numerator, x)) {
        if (planIntegerFilter<V>(y, state, numerator, x, shape.L, plan)) return KernelPath::integers;
        return allQuantizeValuesAlone() ? KernelPath::multiplePrecision : KernelPath::oneAtATime;
    }
    return chooseDoubleModePath(shape);
}

// Samples 0 .. count - 1 of channel 0 one at a time, from state s: the state after sample j into
// history column j, the rise of the active counters over it into counts[j]. `multiple`: on the
// multiple-precision path, which gives the same states, outputs and counts.
template <class V>
void traceSamples(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                  const typename V::signal* x, int32_t L, int32_t S, int32_t count,
                  typename V::state* history, double* counts, bool multiple) {
    uint32_t before = activeCounterSum();
    const auto sampleDone = [&](int32_t j) {
        copyState(history + static_cast<int64_t>(S) * j, s, S);
        const uint32_t after = activeCounterSum();
        counts[j] = static_cast<double>(static_cast<int32_t>(after - before));
        before = after;
    };
    if (multiple) {
        traceColumnMultiple<V>(y, s, b, x, L, count, sampleDone);
        return;
    }
    for (int32_t j = 0; j < count; ++j) {
        filterColumn<V>(y + j, s, b, x + j, L, 1, S);
        sampleDone(j);
    }
}

// Returns the path the samples took.
template <class V>
KernelPath traceChannel(NumberArray<typename V::state>& y, NumberArray<typename V::state>& state,
                        const NumberArray<typename V::coefficient>& numerator,
                        const NumberArray<typename V::signal>& x, const FilterShape& shape, FilterPlaces places) {
    const int32_t L = shape.L, M = shape.M, S = shape.S;
    const bool multiple = S == L && L > 0 && M > 0 && anyMultiplePrecision<V>(y, state, numerator, x) &&
                          allQuantizeValuesAlone();
    // The history has M + 1 columns, which a 32-bit column count cannot hold when M is at its
    // maximum: such a history could not be allocated either.
    if (M == INT32_MAX) throw std::bad_alloc();
    const int64_t columns = static_cast<int64_t>(M) + 1;
    NumberArray<typename V::state> history(static_cast<int64_t>(S) * columns);
    HostArray* stepCounts = ulaCreateDoubleMatrix(M, 1, 0);
    *places.stepCounts = stepCounts;
    double* counts = ulaGetRealData(stepCounts);
    copyState(history.data(), state.data(), S);
    // Blocks of samples on several threads count in their own copies of the quantizers, so the
    // counter rises of each sample are its own there too.
    const auto traceBlock = [&](const SampleBlock& block, auto* blockY, auto* s, const auto* blockX) {
        traceSamples<V>(blockY, s, numerator.data(), blockX, L, S, block.count,
                        history.data() + static_cast<int64_t>(S) * (block.first + 1), counts + block.first, multiple);
    };
    OutputsInNumbers<typename V::state> outputs(y);
    InputsInNumbers<typename V::signal> inputs(x, M);
    const bool parallel =
        S == L && filterInBlocks(planParallelFilter(L, M, 1), outputs, inputs, state, L, M, 1, traceBlock);
    if (!parallel) {
        traceSamples<V>(y.data(), state.data(), numerator.data(), x.data(), L, S, M, history.data() + S, counts, multiple);
    }
    *places.zf = numbersToMatrix(history, S, static_cast<int32_t>(columns));
    return multiple ? KernelPath::multiplePrecision : KernelPath::oneAtATime;
}

// Filters the N channels of a call on `path` (filterColumn takes what a faster path leaves): in
// blocks on the call's threads where that is exact, else in order here. In double mode the blocks'
// outputs go straight into the host array `yArray` when one is given; otherwise (and on one
// thread) into the number array yNumbers() gives, which builds it at zero when first asked. The
// blocks' inputs are built from X's doubles when `xSource` is given and has not built its numbers;
// else they are those xNumbers() gives, which builds them when first asked.
template <class V, class YNumbers, class XNumbers>
void filterChannels(KernelPath path, const IntegerPlan& plan, const YNumbers& yNumbers, const XNumbers& xNumbers,
                    const SignalInput<typename V::signal>* xSource, NumberArray<typename V::state>& state,
                    const NumberArray<typename V::coefficient>& numerator, const FilterShape& shape,
                    HostArray* yArray) {
    using State = typename V::state;
    using Signal = typename V::signal;
    const int32_t L = shape.L, M = shape.M, S = shape.S, N = shape.N;
    const auto filterSamples = [&](auto* channelY, auto* channelState, const auto* channelX, int32_t count) {
        int32_t done = 0;
        switch (path) {
            case KernelPath::registers:
                done = filterColumnInRegisters<V>(channelY, channelState, numerator.data(), channelX, L, count);
                break;
            case KernelPath::blocks:
                done = filterColumnInBlocks<V>(channelY, channelState, numerator.data(), channelX, L, count);
                break;
            case KernelPath::integers:
                done = filterColumnInIntegers<V>(plan, channelY, channelState, numerator.data(), channelX, L, count);
                break;
            case KernelPath::multiplePrecision:
                filterColumnMultiple<V>(channelY, channelState, numerator.data(), channelX, L, count);
                done = count;
                break;
            case KernelPath::oneAtATime:
            case KernelPath::none: break;
        }
        // What a faster path left: the whole channel, a few last samples, or in error mode the
        // samples from a block that overflowed, where this path raises the overflow.
        if (done < count || count <= 0) {
            filterColumn<V>(channelY + done, channelState, numerator.data(), channelX + done, L, count - done, S);
        }
    };
    const auto filterBlock = [&](const SampleBlock& block, auto* blockY, auto* s, const auto* blockX) {
        filterSamples(blockY, s, blockX, block.count);
    };
    if (S == L) {
        const ParallelPlan parallel = planParallelFilter(L, M, N);
        const auto inBlocks = [&](auto& outputs) {
            if (xSource != nullptr && !xSource->built()) {
                InputsFromDoubles<Signal> inputs(parallel, L, M, xSource->real(), xSource->imag(), xSource->precision(),
                                                 xSource->force());
                return filterInBlocks(parallel, outputs, inputs, state, L, M, N, filterBlock);
            }
            InputsInNumbers<Signal> inputs(xNumbers(), M);
            return filterInBlocks(parallel, outputs, inputs, state, L, M, N, filterBlock);
        };
        if (yArray != nullptr && (path == KernelPath::registers || path == KernelPath::blocks)) {
            OutputsToDoubles<State> outputs(parallel, ulaGetRealData(yArray),
                                            std::is_same_v<State, ComplexNumber> ? ulaGetImaginaryData(yArray) : nullptr);
            // What follows in such a call is serial: the helpers may end with the filtering.
            if (parallel.threads > 1) endHelpersAfterNextPass();
            if (inBlocks(outputs)) return;
        } else {
            OutputsInNumbers<State> outputs(yNumbers());
            if (inBlocks(outputs)) return;
        }
    }
    NumberArray<State>& y = yNumbers();
    const NumberArray<Signal>& x = xNumbers();
    for (int32_t n = 0; n < N; ++n) {
        const int64_t signalStart = static_cast<int64_t>(n) * M;
        filterSamples(y.data() + signalStart, state.data() + static_cast<int64_t>(n) * S, x.data() + signalStart, M);
    }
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
        kovPollStop();
        storeInput(s[0], x[m]);
        steps::accumulateTaps(oneAtATime, y[m], tap, coefficient, L);
        for (int32_t j = L - 1; j >= 1; --j) s[j] = s[j - 1];
    }
}

template <class V>
KernelPath runFilter(NumberArray<typename V::state>& y, NumberArray<typename V::state>& state,
                     const NumberArray<typename V::coefficient>& numerator,
                     const NumberArray<typename V::signal>& x, const FilterShape& shape, FilterPlaces places) {
    if (shape.traceMode) return traceChannel<V>(y, state, numerator, x, shape, places);
    IntegerPlan plan;
    const KernelPath path = shape.N > 0 ? choosePath<V>(y, state, numerator, x, shape, &plan) : KernelPath::none;
    filterChannels<V>(
        path, plan, [&y]() -> NumberArray<typename V::state>& { return y; },
        [&x]() -> const NumberArray<typename V::signal>& { return x; }, nullptr, state, numerator, shape, nullptr);
    *places.zf = numbersToMatrix(state, shape.S, shape.N);
    return path;
}

template <class V>
KernelPath runFilter(std::optional<NumberArray<typename V::state>>& y, NumberArray<typename V::state>& state,
                     const NumberArray<typename V::coefficient>& numerator, SignalInput<typename V::signal>& x,
                     const FilterShape& shape, FilterPlaces places) {
    const int64_t outputCount = static_cast<int64_t>(shape.M) * shape.N;
    // A call in multiple precision builds its outputs first, at zero with the defaults in force
    // (the integer path's plan looks at them too); only a double-mode call may go without them.
    if (shape.traceMode || !zeroIsDoubleMode() || !allDoubleMode(numerator) || !allDoubleMode(state) ||
        (x.built() && !allDoubleMode(x.numbers()))) {
        const NumberArray<typename V::signal>& signal = x.numbers();
        return runFilter<V>(y.emplace(outputCount), state, numerator, signal, shape, places);
    }
    const KernelPath path = shape.N == 0           ? KernelPath::none
                            : fastPathShape(shape) ? chooseDoubleModePath(shape)
                                                   : KernelPath::oneAtATime;
    filterChannels<V>(
        path, IntegerPlan{},
        [&]() -> NumberArray<typename V::state>& { return y ? *y : y.emplace(outputCount); },
        [&x]() -> const NumberArray<typename V::signal>& { return x.numbers(); }, &x, state, numerator, shape,
        places.y);
    *places.zf = numbersToMatrix(state, shape.S, shape.N);
    return path;
}

#define BROVATIL_DEFINE_VARIANT(V)                                                                \
    template void filterColumn<V>(V::state*, V::state*, const V::coefficient*, const V::signal*,  \
                                  int32_t, int32_t, int32_t);                                     \
    template KernelPath runFilter<V>(NumberArray<V::state>&, NumberArray<V::state>&,              \
                                     const NumberArray<V::coefficient>&, const NumberArray<V::signal>&, \
                                     const FilterShape&, FilterPlaces);                           \
    template KernelPath runFilter<V>(std::optional<NumberArray<V::state>>&, NumberArray<V::state>&, \
                                     const NumberArray<V::coefficient>&, SignalInput<V::signal>&, \
                                     const FilterShape&, FilterPlaces);
BROVATIL_FOR_EACH_VARIANT(BROVATIL_DEFINE_VARIANT)
#undef BROVATIL_DEFINE_VARIANT

}  // namespace brovatil
