// The host's array handles and the calls a plug-in makes on them, and the host's error call.
#pragma once

#include <cstdint>

#include "host/export.hpp"

// Opaque to plug-ins: a class (double or object), a dimension list of at least two entries,
// column-major real data and, for a complex double array, imaginary data.
class HostArray;

// Class identifier of double arrays in ulaCreateNumericArray.
inline constexpr int32_t kovDoubleClassId = 6;

// Raises a host error carrying `text` exactly; the call that is running ends here.
[[noreturn]] KOV_HOST_API void kovErrMsgTxt(const char* text);

// True when the array is of the class `className`: "double" for double arrays, or the class name
// of the object an object array holds.
KOV_HOST_API bool ulaIsClass(const HostArray* array, const char* className);
KOV_HOST_API int32_t ulaGetNumberOfElements(const HostArray* array);
// Valid as long as the array; entry 0 is the row count.
KOV_HOST_API const int32_t* ulaGetDimensions(const HostArray* array);
KOV_HOST_API int32_t ulaGetDimensionCount(const HostArray* array);
// Product of the dimensions after the first.
KOV_HOST_API int32_t ulaGetN(const HostArray* array);
// True only when the array is marked complex and carries imaginary data.
KOV_HOST_API bool ulaHasImaginaryData(const HostArray* array);
// Null for an object array; the imaginary part is null for an array without imaginary data.
KOV_HOST_API double* ulaGetRealData(const HostArray* array);
KOV_HOST_API double* ulaGetImaginaryData(const HostArray* array);
// complexity: 1 complex (with imaginary data), 0 real. Elements start at zero.
KOV_HOST_API HostArray* ulaCreateDoubleMatrix(int32_t rows, int32_t cols, int32_t complexity);
// classId must be kovDoubleClassId.
KOV_HOST_API HostArray* ulaCreateNumericArray(int32_t dimCount, const int32_t* dims, int32_t classId,
                                              int32_t complexity);
// As ulaCreateNumericArray for a double array, but the elements start unset: for a plug-in that
// writes every element before anything reads the array, so that the host does not write zeros
// first (on one thread, 8 MiB for a million results) and a large array's memory can be one the host
// kept from an earlier array.
KOV_HOST_API HostArray* kovCreateArrayToFill(int32_t dimCount, const int32_t* dims, int32_t complexity);
