// Conversions between host double arrays and number arrays.
#include "numbers/conversions.hpp"

namespace brovatil {

namespace {

// step(i) for every element i < count, on the call's threads when there are many; a stop request
// is looked for every few thousand elements. The steps only assign elements that exist, so an
// error part way leaves nothing half made.
template <class Step>
void forEachElement(int64_t count, const Step& step) {
    forEachElementRange(count, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            if ((i - begin) % elementsPerStopCheck == 0) kovPollStop();
            step(i);
        }
    });
}

int64_t elementCount(int32_t rows, int32_t cols) {
    return static_cast<int64_t>(rows) * static_cast<int64_t>(cols);
}

// Writes the first `count` elements into the array's data; none (and no data is looked up) when
// count is 0 or less.
template <class Element>
void writeElements(const NumberArray<Element>& numbers, HostArray* array, int64_t count) {
    if (count <= 0) return;
    double* real = ulaGetRealData(array);
    double* imag = ulaGetImaginaryData(array);
    forEachElement(count, [&](int64_t i) { writeDoubles(real, imag, i, numbers[i]); });
}

// The precision and force flag of the numbers a conversion builds: the defaults on entry, in
// double mode exactly when a zero built now is.
struct BuildDefaults {
    unsigned long precision = number::getDefaultPrecision();
    bool force = number::getDefaultForceMultiplePrecision();
    bool doubleMode = zeroIsDoubleMode();
};

}  // namespace

// Each number is built straight from its double: the value, precision and mode that building it
// at zero and then assigning the double give, in one pass instead of two.
ComplexNumbers toComplexNumbers(const HostArray* array, int32_t rows, int32_t cols, uint32_t workingPrecision) {
    const double* real = ulaGetRealData(array);
    const double* imag = ulaHasImaginaryData(array) ? ulaGetImaginaryData(array) : nullptr;
    const BuildDefaults defaults;
    ComplexNumbers pairs(elementCount(rows, cols), defaults.doubleMode, [&](ComplexNumber* place, int64_t i) {
        buildFromDoubles(place, real, imag, i, defaults.precision, defaults.force);
    });
    number::setDefaultPrecision(workingPrecision, false);
    return pairs;
}

RealNumbers toRealNumbers(const HostArray* array, int32_t rows, int32_t cols, uint32_t workingPrecision) {
    const double* real = ulaGetRealData(array);
    const BuildDefaults defaults;
    RealNumbers numbers(elementCount(rows, cols), defaults.doubleMode, [&](number* place, int64_t i) {
        buildFromDoubles(place, real, nullptr, i, defaults.precision, defaults.force);
    });
    number::setDefaultPrecision(workingPrecision, false);
    return numbers;
}

void numbersIntoArray(const ComplexNumbers& pairs, HostArray* array) {
    writeElements(pairs, array, ulaGetNumberOfElements(array));
}

void numbersIntoArray(const RealNumbers& numbers, HostArray* array) {
    writeElements(numbers, array, ulaGetNumberOfElements(array));
}

// Output arrays are made to fill: every element is written here before anyone reads it.
HostArray* complexNumbersToArray(const ComplexNumbers& pairs, int32_t dimCount, const int32_t* dims) {
    HostArray* array = arrayToFill<ComplexNumber>(dimCount, dims);
    numbersIntoArray(pairs, array);
    return array;
}

HostArray* realNumbersToArray(const RealNumbers& numbers, int32_t dimCount, const int32_t* dims) {
    HostArray* array = arrayToFill<number>(dimCount, dims);
    numbersIntoArray(numbers, array);
    return array;
}

HostArray* complexNumbersToMatrix(const ComplexNumbers& pairs, int32_t rows, int32_t cols) {
    const int32_t dims[] = {rows, cols};
    HostArray* matrix = kovCreateArrayToFill(2, dims, 1);
    writeElements(pairs, matrix, elementCount(rows, cols));
    return matrix;
}

HostArray* realNumbersToMatrix(const RealNumbers& numbers, int32_t rows, int32_t cols) {
    const int32_t dims[] = {rows, cols};
    HostArray* matrix = kovCreateArrayToFill(2, dims, 0);
    writeElements(numbers, matrix, elementCount(rows, cols));
    return matrix;
}

}  // namespace brovatil
