// Conversions between host double arrays and number arrays.
#pragma once

#include <cstdint>

#include "host/array.hpp"
#include "numbers/number_array.hpp"

namespace brovatil {

// Read rows * cols elements of `array` into a new number array. The elements are built at zero with
// the defaults in force on entry; then the default precision becomes `workingPrecision` (even
// for an empty array), so every number built later in the call has it. toComplexNumbers reads the
// imaginary data only when the array has it (otherwise every im is 0); toRealNumbers never reads it.
ComplexNumbers toComplexNumbers(const HostArray* array, int32_t rows, int32_t cols, uint32_t workingPrecision);
RealNumbers toRealNumbers(const HostArray* array, int32_t rows, int32_t cols, uint32_t workingPrecision);

// A new double host array with the given dimension list, filled from the first elements of the
// number array (as many as the new array holds).
HostArray* complexNumbersToArray(const ComplexNumbers& pairs, int32_t dimCount, const int32_t* dims);
HostArray* realNumbersToArray(const RealNumbers& numbers, int32_t dimCount, const int32_t* dims);

// A new rows by cols double matrix filled from the first rows * cols elements.
HostArray* complexNumbersToMatrix(const ComplexNumbers& pairs, int32_t rows, int32_t cols);
HostArray* realNumbersToMatrix(const RealNumbers& numbers, int32_t rows, int32_t cols);

// The conversions by element type, for code generic over the variants.
template <class Element>
NumberArray<Element> toNumbers(const HostArray* array, int32_t rows, int32_t cols, uint32_t workingPrecision);
template <>
inline ComplexNumbers toNumbers<ComplexNumber>(const HostArray* array, int32_t rows, int32_t cols,
                                               uint32_t workingPrecision) {
    return toComplexNumbers(array, rows, cols, workingPrecision);
}
template <>
inline RealNumbers toNumbers<number>(const HostArray* array, int32_t rows, int32_t cols,
                                     uint32_t workingPrecision) {
    return toRealNumbers(array, rows, cols, workingPrecision);
}

inline HostArray* numbersToArray(const ComplexNumbers& pairs, int32_t dimCount, const int32_t* dims) {
    return complexNumbersToArray(pairs, dimCount, dims);
}
inline HostArray* numbersToArray(const RealNumbers& numbers, int32_t dimCount, const int32_t* dims) {
    return realNumbersToArray(numbers, dimCount, dims);
}
inline HostArray* numbersToMatrix(const ComplexNumbers& pairs, int32_t rows, int32_t cols) {
    return complexNumbersToMatrix(pairs, rows, cols);
}
inline HostArray* numbersToMatrix(const RealNumbers& numbers, int32_t rows, int32_t cols) {
    return realNumbersToMatrix(numbers, rows, cols);
}

}  // namespace brovatil
