// Conversions between host double arrays and number arrays.
#pragma once

#include <cstdint>
#include <type_traits>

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

// Writes the first elements of the number array into the data of an array made to fill (as many
// as it holds).
void numbersIntoArray(const ComplexNumbers& pairs, HostArray* array);
void numbersIntoArray(const RealNumbers& numbers, HostArray* array);

// A new double host array to fill with elements of type Element (complex for pairs), its elements
// unset: the caller writes every one, with writeDoubles or numbersIntoArray.
template <class Element>
HostArray* arrayToFill(int32_t dimCount, const int32_t* dims) {
    return kovCreateArrayToFill(dimCount, dims, std::is_same_v<Element, ComplexNumber> ? 1 : 0);
}

// Builds element i of a number array read from an array's data at the uninitialised place, with
// the given precision and force flag; `imag` null reads every imaginary part as 0.
inline void buildFromDoubles(number* place, const double* real, const double* /*imag*/, int64_t i,
                             unsigned long precision, bool force) {
    new (place) number(real[i], precision, force);
}
inline void buildFromDoubles(ComplexNumber* place, const double* real, const double* imag, int64_t i,
                             unsigned long precision, bool force) {
    new (place) ComplexNumber(real[i], imag != nullptr ? imag[i] : 0.0, precision, force);
}

// Element i of an array's real data (and of its imaginary data, for a pair) from a number.
inline void writeDoubles(double* real, double* /*imag*/, int64_t i, const number& value) {
    real[i] = value.todouble();
}
inline void writeDoubles(double* real, double* imag, int64_t i, const ComplexNumber& value) {
    real[i] = value.re.todouble();
    imag[i] = value.im.todouble();
}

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
