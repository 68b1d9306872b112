// Owners and builders of host arrays for embedding the host in C++ programs.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/array.hpp"
#include "host/export.hpp"
#include "host/quantizer.hpp"

namespace kov {

// Frees a host array; null is allowed.
KOV_HOST_API void destroyArray(HostArray* array) noexcept;

struct ArrayDeleter {
    void operator()(HostArray* array) const noexcept { destroyArray(array); }
};

// Sole owner of a host array.
using Array = std::unique_ptr<HostArray, ArrayDeleter>;

enum class ArrayClass { doubleArray, objectArray };

// A double array with dimension list `dims` (at least two entries; more are kept as given).
// `real` must hold exactly the element count; `imag` is empty for a real array or of the same
// size. `complexMark` marks the array complex (a non-empty `imag` does so by itself); with an empty
// `imag` that gives a complex-marked array without imaginary data, which plug-ins read as real.
// A list of fewer than two dimensions is padded with 1s. Refuses negative dimensions, arrays over
// the size cap and data of the wrong length with a HostError, before allocating anything.
KOV_HOST_API Array makeDoubleArray(std::span<const int32_t> dims, std::span<const double> real,
                                   std::span<const double> imag = {}, bool complexMark = false);
KOV_HOST_API Array makeDoubleMatrix(int32_t rows, int32_t cols, std::span<const double> real,
                                    std::span<const double> imag = {});
KOV_HOST_API Array makeComplexArray(std::span<const int32_t> dims,
                                    std::span<const std::complex<double>> values);
// A double array of zeros, with imaginary data when `complex`.
KOV_HOST_API Array makeZeros(std::span<const int32_t> dims, bool complex);
// A 1-by-1 object array holding `quantizer` under `className` (one of the accepted quantizer class
// names, or any other name to build a non-quantizer object for tests). The array shares ownership.
KOV_HOST_API Array makeQuantizerArray(std::shared_ptr<Quantizer> quantizer,
                                      const std::string& className = "embedded.quantizer");
// An object array whose object is missing: the class check passes, the object system finds nothing.
KOV_HOST_API Array makeEmptyObjectArray(const std::string& className);

// Readers, for front ends and tests.
KOV_HOST_API ArrayClass arrayClass(const HostArray* array);
KOV_HOST_API std::vector<int32_t> dimensions(const HostArray* array);
KOV_HOST_API bool isComplexMarked(const HostArray* array);
// Copies of the data; empty imaginary part for an array without imaginary data.
KOV_HOST_API std::vector<double> realPart(const HostArray* array);
KOV_HOST_API std::vector<double> imagPart(const HostArray* array);
// Null for a double array and for an object array without an object. The array's own share, valid
// while the array lives: the object system reads the quantizer on every quantizer input of a call,
// and a copy would cost two atomic operations each time.
KOV_HOST_API const std::shared_ptr<Quantizer>& heldQuantizer(const HostArray* array);
// Empty for a double array.
KOV_HOST_API std::string objectClassName(const HostArray* array);

// Host arrays alive in the process, however they were made; for leak checks in tests.
KOV_HOST_API int64_t liveArrayCount();

// The arrays the ula* creation calls make on this thread while a plug-in call runs. The plug-in
// never frees an array, so the loader's call wrapper holds one of these for the call: it hands the
// outputs over with adopt() and frees everything else it still holds when it ends. Scopes nest;
// outside every scope the ula* calls register nothing. Internal to the host (not exported).
class CallArrays {
public:
    CallArrays();
    ~CallArrays();
    CallArrays(const CallArrays&) = delete;
    CallArrays& operator=(const CallArrays&) = delete;

    // True when `array` was created during this scope and is still held by it.
    bool holds(const HostArray* array) const;
    // Takes `array` out of the scope and gives it to the caller; `array` must be held.
    Array adopt(HostArray* array);
    // Frees every array still held.
    void releaseAll() noexcept;

    // Registers a new array with the innermost scope of this thread, if there is one.
    static void registerCreated(HostArray* array);
    // Forgets `array` in every scope of this thread, before it is freed by other means.
    static void forget(const HostArray* array) noexcept;

private:
    std::vector<HostArray*> created_;
    CallArrays* enclosing_;
};

// Largest element count of one array, and of the product of its dimensions after the first.
inline constexpr int64_t maxArrayElements = INT32_MAX;

// Names under which a quantizer object is accepted as one.
inline constexpr const char* quantizerClassNames[] = {"VazeDuvizozi.Quantizer", "embedded.quantizer",
                                                      "quantum.quantizer", "quantum.cquantizer",
                                                      "quantum.unitquantizer"};

}  // namespace kov
