// The entry point: checks of the call, choice of the operand variant, and the arrays of a call.
#include "gateway/entry_point.hpp"

#include "filter/kernel.hpp"
#include "gateway/quantizer_slots.hpp"
#include "numbers/conversions.hpp"

namespace brovatil {

namespace {

constexpr int32_t inputCount = 9;
constexpr int32_t maxOutputs = 3;

// What the gateway reads of the call before it converts anything.
struct CallShape {
    int32_t L = 0;
    int32_t M = 0;
    int32_t N = 0;
    int32_t S = 0;
    int32_t dimCount = 0;
    const int32_t* dims = nullptr;  // borrowed from X; shapes Y
    bool traceMode = false;
};

bool isDoubleArray(const HostArray* array) { return ulaIsClass(array, "double"); }

// Converts the inputs with the conversions of variant V, filters, and stores Y. The number arrays
// are released in the order numerator, X, state, Y on success; on an error their owners reclaim
// whatever exists at that moment.
template <class V>
void runVariant(const CallShape& shape, HostArray* outputs[], const HostArray* const inputs[]) {
    auto numerator = toNumbers<typename V::coefficient>(inputs[0], shape.L, 1);
    auto x = toNumbers<typename V::signal>(inputs[1], shape.M, shape.N);
    auto state = toNumbers<typename V::state>(inputs[2], shape.S, shape.N);
    NumberArray<typename V::state> y(static_cast<int64_t>(shape.M) * shape.N);
    runFilter<V>(y, state, numerator, x, shape.L, shape.M, shape.S, shape.N, shape.traceMode,
                 &outputs[2], &outputs[1]);
    outputs[0] = numbersToArray(y, shape.dimCount, shape.dims);
    numerator.release();
    x.release();
    state.release();
    y.release();
}

}  // namespace

void gateway(int32_t nOutputs, HostArray* outputs[], int32_t nInputs, const HostArray* inputs[]) {
    if (nInputs != inputCount) kovErrMsgTxt("Incorrect number of inputs.");
    if (nOutputs > maxOutputs) kovErrMsgTxt("Too many outputs.");
    CallShape shape;
    shape.traceMode = nOutputs == maxOutputs;
    shape.L = ulaGetNumberOfElements(inputs[0]);
    const bool numeratorComplex = ulaHasImaginaryData(inputs[0]);
    const bool signalComplex = ulaHasImaginaryData(inputs[1]);
    shape.M = ulaGetDimensions(inputs[1])[0];
    shape.N = ulaGetN(inputs[1]);
    shape.dimCount = ulaGetDimensionCount(inputs[1]);
    shape.dims = ulaGetDimensions(inputs[1]);
    shape.S = ulaGetDimensions(inputs[2])[0];
    if (ulaGetN(inputs[2]) != shape.N) kovErrMsgTxt("Dimensions of X and ZI must match.");
    const bool stateComplex = ulaHasImaginaryData(inputs[2]);
    fillQuantizerSlots(inputs);
    // Only double arrays have data to read as doubles.
    if (!isDoubleArray(inputs[0]) || !isDoubleArray(inputs[1]) || !isDoubleArray(inputs[2])) {
        kovErrMsgTxt("brovatil: numerator, X and ZI must be double arrays.");
    }
    // Trace mode filters channel 0, which a call without channels does not have.
    if (shape.traceMode && shape.N == 0) kovErrMsgTxt("brovatil: trace mode needs at least one channel.");
    switch (chooseVariant(numeratorComplex, signalComplex, stateComplex)) {
        case VariantCode::cc: return runVariant<CC>(shape, outputs, inputs);
        case VariantCode::cr: return runVariant<CR>(shape, outputs, inputs);
        case VariantCode::rc: return runVariant<RC>(shape, outputs, inputs);
        case VariantCode::rrc: return runVariant<RRC>(shape, outputs, inputs);
        case VariantCode::rrr: return runVariant<RRR>(shape, outputs, inputs);
    }
}

}  // namespace brovatil
