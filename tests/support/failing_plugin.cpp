// A plug-in of the loader tests. Every mode first stores a new 2-by-3 matrix in outputs[0] and
// creates a second array that it keeps nowhere; nInputs then picks how the call ends:
//   0  success; outputs[2] also gets a complex 4x2x3 array, outputs[1] stays null
//   1  kovErrMsgTxt("failing plugin: deliberate error.")
//   2  std::bad_alloc
//   3  std::runtime_error("failing plugin: foreign exception.")
//   4  success, but outputs[1] is inputs[0] (an array the plug-in does not own)
//   5  success, but outputs[1] is the same array as outputs[0]
#include <new>
#include <stdexcept>

#include "host/array.hpp"
#include "host/plugin_entry.hpp"

namespace {

HostArray* storedMatrix() {
    HostArray* matrix = ulaCreateDoubleMatrix(2, 3, 0);
    double* real = ulaGetRealData(matrix);
    for (int32_t i = 0; i < ulaGetNumberOfElements(matrix); ++i) {
        real[i] = i + 1;
    }
    return matrix;
}

HostArray* complexCube() {
    const int32_t dims[] = {4, 2, 3};
    HostArray* cube = ulaCreateNumericArray(3, dims, kovDoubleClassId, 1);
    double* real = ulaGetRealData(cube);
    double* imag = ulaGetImaginaryData(cube);
    for (int32_t i = 0; i < ulaGetNumberOfElements(cube); ++i) {
        real[i] = i;
        imag[i] = -i;
    }
    return cube;
}

}  // namespace

KOV_PLUGIN_EXPORT void kovFunction(int32_t, HostArray* outputs[], int32_t nInputs,
                                   const HostArray* inputs[]) {
    outputs[0] = storedMatrix();
    ulaCreateDoubleMatrix(5, 5, 1);  // kept nowhere: the host must free it
    switch (nInputs) {
        case 0:
            outputs[2] = complexCube();
            return;
        case 1:
            kovErrMsgTxt("failing plugin: deliberate error.");
        case 2:
            throw std::bad_alloc();
        case 3:
            throw std::runtime_error("failing plugin: foreign exception.");
        case 4:
            outputs[1] = const_cast<HostArray*>(inputs[0]);
            return;
        case 5:
            outputs[1] = outputs[0];
            return;
        default:
            kovErrMsgTxt("failing plugin: no mode for this input count.");
    }
}
