// The entry point: checks of the call, choice of the operand variant, and the arrays of a call.
#include "gateway/entry_point.hpp"

#include <algorithm>
#include <optional>

#include "filter/kernel.hpp"
#include "filter/parallel_filter.hpp"
#include "gateway/acquire_quantizer.hpp"
#include "host/call_control.hpp"
#include "numbers/conversions.hpp"
#include "numbers/thread_team.hpp"

namespace brovatil {

namespace {

constexpr int32_t inputCount = 9;
constexpr int32_t maxOutputs = 3;

// What the gateway reads of the call before it converts anything.
struct CallShape {
    FilterShape filter;
    int32_t dimCount = 0;
    const int32_t* dims = nullptr;  // borrowed from X; shapes Y
};

bool isDoubleArray(const HostArray* array) { return ulaIsClass(array, "double"); }

// Whether a pass of the call may run on more than one thread: the filter, with its work counted as
// the filter counts it, or an element-wise pass over the call's largest array. Helpers are kept
// only then; a pass that wants threads without them starts its own, so this decides how fast a
// call is, never what it gives.
bool mayUseThreads(const FilterShape& counts) {
    if (kovThreadsFor(filterWork(counts.L, counts.M, counts.N)) > 1) return true;
    const int64_t L = counts.L, M = counts.M, N = counts.N, S = counts.S;
    return threadsForElements(std::max({L, M * N, S * N, S * (M + 1)})) > 1;
}

// Converts the inputs with the conversions of variant V, filters, and stores Y. The number arrays
// are released in the order numerator, X, state, Y on success; on an error their owners reclaim
// whatever exists at that moment (the host frees Y's array, made before filtering).
template <class V>
KernelPath runVariant(const CallShape& shape, HostArray* outputs[], const HostArray* const inputs[]) {
    const FilterShape& counts = shape.filter;
    const uint32_t precision = workingPrecision();
    auto numerator = toNumbers<typename V::coefficient>(inputs[0], counts.L, 1, precision);
    SignalInput<typename V::signal> x(inputs[1], counts.M, counts.N, precision);
    auto state = toNumbers<typename V::state>(inputs[2], counts.S, counts.N, precision);
    HostArray* yArray = arrayToFill<typename V::state>(shape.dimCount, shape.dims);
    outputs[0] = yArray;
    std::optional<NumberArray<typename V::state>> y;
    const KernelPath path = runFilter<V>(y, state, numerator, x, counts, FilterPlaces{&outputs[1], &outputs[2], yArray});
    // Without Y's numbers the filter wrote the array itself.
    if (y) numbersIntoArray(*y, yArray);
    numerator.release();
    x.release();
    state.release();
    if (y) y->release();
    return path;
}

}  // namespace

KernelPath gateway(int32_t nOutputs, HostArray* outputs[], int32_t nInputs, const HostArray* inputs[]) {
    if (nInputs != inputCount) kovErrMsgTxt("Incorrect number of inputs.");
    if (nOutputs > maxOutputs) kovErrMsgTxt("Too many outputs.");
    CallShape shape;
    FilterShape& counts = shape.filter;
    counts.traceMode = nOutputs == maxOutputs;
    counts.L = ulaGetNumberOfElements(inputs[0]);
    const bool numeratorComplex = ulaHasImaginaryData(inputs[0]);
    const bool signalComplex = ulaHasImaginaryData(inputs[1]);
    counts.M = ulaGetDimensions(inputs[1])[0];
    counts.N = ulaGetN(inputs[1]);
    shape.dimCount = ulaGetDimensionCount(inputs[1]);
    shape.dims = ulaGetDimensions(inputs[1]);
    counts.S = ulaGetDimensions(inputs[2])[0];
    if (ulaGetN(inputs[2]) != counts.N) kovErrMsgTxt("Dimensions of X and ZI must match.");
    const bool stateComplex = ulaHasImaginaryData(inputs[2]);
    // The call's passes on several threads share helpers, parked between them and ended with it.
    std::optional<CallThreads> helpers;
    if (mayUseThreads(counts)) helpers.emplace();
    fillQuantizerSlots(inputs);
    // Only double arrays have data to read as doubles.
    if (!isDoubleArray(inputs[0]) || !isDoubleArray(inputs[1]) || !isDoubleArray(inputs[2])) {
        kovErrMsgTxt("brovatil: numerator, X and ZI must be double arrays.");
    }
    // Trace mode filters channel 0, which a call without channels does not have.
    if (counts.traceMode && counts.N == 0) kovErrMsgTxt("brovatil: trace mode needs at least one channel.");
    switch (chooseVariant(numeratorComplex, signalComplex, stateComplex)) {
        case VariantCode::CC: return runVariant<CC>(shape, outputs, inputs);
        case VariantCode::CR: return runVariant<CR>(shape, outputs, inputs);
        case VariantCode::RC: return runVariant<RC>(shape, outputs, inputs);
        case VariantCode::RRC: return runVariant<RRC>(shape, outputs, inputs);
        case VariantCode::RRR: return runVariant<RRR>(shape, outputs, inputs);
    }
    return KernelPath::none;
}

}  // namespace brovatil
