// The host's array store: HostArray, the ula* calls a plug-in makes on it, the C++ builders and
// readers, and the per-call registry that frees what a plug-in created but did not return.
#include "runtime/array.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "host/large_blocks.hpp"
#include "runtime/error.hpp"
#include "runtime/large_blocks.hpp"

namespace {

std::atomic<int64_t> liveArrays{0};

// Storage for an array's doubles. Zeroed storage comes from calloc, which takes a large block as
// fresh pages of zeros without writing them; the elements are left as those zeros instead of being
// written once more. So the pages of a large output are first written, and faulted in, by whoever
// fills it (the plug-in, on the call's threads) rather than all zeroed first on the calling
// thread. Storage to fill is not zeroed at all, and a large block of it comes from the host's
// large blocks, which keep a few released ones for the next arrays of the same size.
template <class T>
struct DoubleStorage {
    static_assert(std::is_trivially_copyable_v<T>, "all-zero bytes must be the element's zero");
    using value_type = T;
    bool zeroed = true;
    DoubleStorage() = default;
    explicit DoubleStorage(bool zeroedElements) noexcept : zeroed(zeroedElements) {}
    template <class U>
    explicit DoubleStorage(const DoubleStorage<U>& other) noexcept : zeroed(other.zeroed) {}
    bool fromLargeBlocks(size_t count) const { return !zeroed && count * sizeof(T) >= kovLargeBlockBytes; }
    T* allocate(size_t count) {
        if (count > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
        if (fromLargeBlocks(count)) return static_cast<T*>(kovTakeLargeBlock(count * sizeof(T)));
        return static_cast<T*>(kov::allocateFreeingKeptBlocks([&] {
            return zeroed ? std::calloc(count, sizeof(T)) : std::malloc(std::max<size_t>(count, 1) * sizeof(T));
        }));
    }
    void deallocate(T* block, size_t count) noexcept {
        if (fromLargeBlocks(count)) {
            kovGiveBackLargeBlock(block, count * sizeof(T));
        } else {
            std::free(block);
        }
    }
    // A value-initialised element is the zero calloc left, or is left unset in storage to fill.
    template <class U>
    void construct(U* /*place*/) noexcept {}
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const DoubleStorage& a, const DoubleStorage& b) { return a.zeroed == b.zeroed; }
};

using Doubles = std::vector<double, DoubleStorage<double>>;

// An array's dimension list, padded with 1s to two entries. Up to four dimensions (every array but
// an N-d one) are held in place, so that a small array takes one allocation fewer to make.
class DimensionList {
public:
    explicit DimensionList(std::span<const int32_t> dims) : size_(std::max<size_t>(dims.size(), 2)) {
        if (size_ > held_.size()) spilled_.resize(size_);
        int32_t* list = size_ > held_.size() ? spilled_.data() : held_.data();
        std::fill_n(list, size_, 1);
        std::copy(dims.begin(), dims.end(), list);
    }

    const int32_t* data() const { return size_ > held_.size() ? spilled_.data() : held_.data(); }
    size_t size() const { return size_; }
    std::span<const int32_t> list() const { return {data(), size_}; }

private:
    std::array<int32_t, 4> held_{};
    std::vector<int32_t> spilled_;
    size_t size_;
};

constexpr int32_t oneByOne[] = {1, 1};

}  // namespace

class HostArray {
public:
    // A double array; `dims` has at least two entries and passed the size checks. Its elements are
    // zeros, or unset when `zeroed` is false.
    HostArray(DimensionList dims, int32_t elements, int32_t columns, bool complexMark,
              bool withImaginary, bool zeroed = true)
        : class_(kov::ArrayClass::doubleArray),
          dims_(std::move(dims)),
          elements_(elements),
          columns_(columns),
          complexMark_(complexMark),
          real_(static_cast<size_t>(elements), DoubleStorage<double>(zeroed)) {
        if (withImaginary) {
            imag_.emplace(static_cast<size_t>(elements), DoubleStorage<double>(zeroed));
        }
        ++liveArrays;
    }

    // A 1-by-1 object array; `object` may be null.
    HostArray(std::shared_ptr<Quantizer> object, std::string className)
        : class_(kov::ArrayClass::objectArray),
          dims_(oneByOne),
          elements_(1),
          columns_(1),
          object_(std::move(object)),
          className_(std::move(className)) {
        ++liveArrays;
    }

    ~HostArray() { --liveArrays; }
    HostArray(const HostArray&) = delete;
    HostArray& operator=(const HostArray&) = delete;

    kov::ArrayClass arrayClass() const { return class_; }
    const DimensionList& dims() const { return dims_; }
    int32_t elements() const { return elements_; }
    int32_t columns() const { return columns_; }
    bool complexMark() const { return complexMark_; }
    bool hasImaginary() const { return imag_.has_value(); }
    Doubles& real() { return real_; }
    const Doubles& real() const { return real_; }
    // Only for an array with imaginary data.
    Doubles& imag() { return *imag_; }
    const Doubles& imag() const { return *imag_; }
    double* realData() { return class_ == kov::ArrayClass::doubleArray ? real_.data() : nullptr; }
    double* imagData() { return imag_ ? imag_->data() : nullptr; }
    const std::shared_ptr<Quantizer>& object() const { return object_; }
    const std::string& className() const { return className_; }

private:
    kov::ArrayClass class_;
    DimensionList dims_;
    int32_t elements_;
    int32_t columns_;  // product of the dimensions after the first
    bool complexMark_ = false;
    Doubles real_;
    // Present exactly when the array carries imaginary data (also with zero elements).
    std::optional<Doubles> imag_;
    std::shared_ptr<Quantizer> object_;
    std::string className_;
};

namespace kov {

namespace {

constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();

// Product of dims[first..]; nullopt when it does not fit 64 bits (and no dimension is zero).
std::optional<int64_t> dimensionProduct(std::span<const int32_t> dims, size_t first) {
    if (std::find(dims.begin() + static_cast<std::ptrdiff_t>(first), dims.end(), 0) != dims.end()) {
        return 0;
    }
    int64_t product = 1;
    for (size_t i = first; i < dims.size(); ++i) {
        if (__builtin_mul_overflow(product, int64_t{dims[i]}, &product)) {
            return std::nullopt;
        }
    }
    return product;
}

std::string countText(std::optional<int64_t> count) {
    return count ? std::to_string(*count) : "more than " + std::to_string(int64Max);
}

// Checks `dims` (padded already) against the size cap; raises a host error naming what is wrong.
// Returns the element count and the product of the dimensions after the first.
std::pair<int32_t, int32_t> checkedCounts(std::span<const int32_t> dims) {
    for (size_t i = 0; i < dims.size(); ++i) {
        if (dims[i] < 0) {
            raiseHostError("Dimension " + std::to_string(i + 1) + " of the array is " +
                           std::to_string(dims[i]) + "; dimensions must be 0 or more.");
        }
    }
    const std::optional<int64_t> elements = dimensionProduct(dims, 0);
    if (!elements || *elements > maxArrayElements) {
        raiseHostError("Array of " + countText(elements) + " elements exceeds the maximum of " +
                       std::to_string(maxArrayElements) + " elements.");
    }
    const std::optional<int64_t> columns = dimensionProduct(dims, 1);
    if (!columns || *columns > maxArrayElements) {
        raiseHostError("Array dimensions after the first multiply to " + countText(columns) +
                       ", which exceeds the maximum of " + std::to_string(maxArrayElements) + ".");
    }
    return {static_cast<int32_t>(*elements), static_cast<int32_t>(*columns)};
}

// A zero-filled double array. `checkData`, when given, is called with the element count before
// anything is allocated, to refuse data of the wrong length.
template <class DataCheck>
Array newDoubleArray(std::span<const int32_t> dims, bool complexMark, bool withImaginary,
                     DataCheck checkData, bool zeroed = true) {
    DimensionList padded(dims);
    const auto [elements, columns] = checkedCounts(padded.list());
    checkData(static_cast<size_t>(elements));
    return Array(new HostArray(std::move(padded), elements, columns, complexMark, withImaginary, zeroed));
}

Array newDoubleArray(std::span<const int32_t> dims, bool complexMark, bool withImaginary, bool zeroed = true) {
    return newDoubleArray(dims, complexMark, withImaginary, [](size_t) {}, zeroed);
}

void checkDataLength(const char* part, size_t given, size_t elements, const char* allowed) {
    if (given != elements) {
        raiseHostError(std::string(part) + " data of " + std::to_string(given) +
                       " values given for an array of " + std::to_string(elements) + " elements; " +
                       allowed + ".");
    }
}

// The array a ula* creation call returns: registered with the running call, if any, so that it is
// freed unless it becomes an output.
HostArray* createdForPlugin(Array array) {
    CallArrays::registerCreated(array.get());
    return array.release();
}

bool complexityFlag(int32_t complexity) {
    if (complexity != 0 && complexity != 1) {
        raiseHostError("Complexity " + std::to_string(complexity) +
                       " is not allowed; use 0 (real) or 1 (complex).");
    }
    return complexity == 1;
}

// A numeric array for a ula*/kov* creation call: zeros, or unset elements when `zeroed` is false.
HostArray* createdNumericArray(int32_t dimCount, const int32_t* dims, int32_t complexity, bool zeroed) {
    if (dimCount < 0) {
        raiseHostError("Dimension count " + std::to_string(dimCount) + " is negative; it must be 0 or more.");
    }
    const bool complex = complexityFlag(complexity);
    const std::span<const int32_t> dimList(dims, static_cast<size_t>(dimCount));
    return createdForPlugin(newDoubleArray(dimList, complex, complex, zeroed));
}

thread_local CallArrays* innermostScope = nullptr;

}  // namespace

void destroyArray(HostArray* array) noexcept {
    if (array != nullptr) {
        CallArrays::forget(array);
        delete array;
    }
}

Array makeDoubleArray(std::span<const int32_t> dims, std::span<const double> real,
                      std::span<const double> imag, bool complexMark) {
    const bool withImaginary = !imag.empty();
    // Every element is copied in below: the storage is made to fill, not zeroed first.
    Array array = newDoubleArray(
        dims, complexMark || withImaginary, withImaginary,
        [&](size_t elements) {
            checkDataLength("Real", real.size(), elements, "it must hold exactly one value per element");
            if (withImaginary) {
                checkDataLength("Imaginary", imag.size(), elements,
                                "it must be empty or hold exactly one value per element");
            }
        },
        false);
    std::copy(real.begin(), real.end(), array->real().begin());
    if (withImaginary) {
        std::copy(imag.begin(), imag.end(), array->imag().begin());
    }
    return array;
}

Array makeDoubleMatrix(int32_t rows, int32_t cols, std::span<const double> real,
                       std::span<const double> imag) {
    const int32_t dims[] = {rows, cols};
    return makeDoubleArray(dims, real, imag);
}

Array makeComplexArray(std::span<const int32_t> dims, std::span<const std::complex<double>> values) {
    Array array = newDoubleArray(
        dims, true, true,
        [&](size_t elements) {
            checkDataLength("Complex", values.size(), elements, "it must hold exactly one value per element");
        },
        false);
    for (size_t i = 0; i < values.size(); ++i) {
        array->real()[i] = values[i].real();
        array->imag()[i] = values[i].imag();
    }
    return array;
}

Array makeZeros(std::span<const int32_t> dims, bool complex) {
    return newDoubleArray(dims, complex, complex);
}

Array makeQuantizerArray(std::shared_ptr<Quantizer> quantizer, const std::string& className) {
    if (!quantizer) {
        raiseHostError("makeQuantizerArray needs a quantizer; use makeEmptyObjectArray for an object "
                       "array without one.");
    }
    return Array(new HostArray(std::move(quantizer), className));
}

Array makeEmptyObjectArray(const std::string& className) {
    return Array(new HostArray(nullptr, className));
}

ArrayClass arrayClass(const HostArray* array) { return array->arrayClass(); }

std::vector<int32_t> dimensions(const HostArray* array) {
    const std::span<const int32_t> dims = array->dims().list();
    return {dims.begin(), dims.end()};
}

bool isComplexMarked(const HostArray* array) { return array->complexMark(); }

std::vector<double> realPart(const HostArray* array) {
    if (array->arrayClass() != ArrayClass::doubleArray) {
        return {};
    }
    return {array->real().begin(), array->real().end()};
}

std::vector<double> imagPart(const HostArray* array) {
    if (!array->hasImaginary()) {
        return {};
    }
    return {array->imag().begin(), array->imag().end()};
}

const std::shared_ptr<Quantizer>& heldQuantizer(const HostArray* array) { return array->object(); }

std::string objectClassName(const HostArray* array) { return array->className(); }

int64_t liveArrayCount() { return liveArrays.load(); }

CallArrays::CallArrays() : enclosing_(innermostScope) { innermostScope = this; }

CallArrays::~CallArrays() {
    releaseAll();
    innermostScope = enclosing_;
}

bool CallArrays::holds(const HostArray* array) const {
    return std::find(created_.begin(), created_.end(), array) != created_.end();
}

Array CallArrays::adopt(HostArray* array) {
    created_.erase(std::find(created_.begin(), created_.end(), array));
    return Array(array);
}

void CallArrays::releaseAll() noexcept {
    // Taken out first, so that destroyArray finds nothing left to forget in this scope.
    std::vector<HostArray*> held = std::exchange(created_, {});
    for (HostArray* array : held) {
        delete array;
    }
}

void CallArrays::registerCreated(HostArray* array) {
    if (innermostScope != nullptr) {
        // Room for a call's outputs at the first, instead of growing one at a time.
        if (innermostScope->created_.capacity() == 0) innermostScope->created_.reserve(4);
        innermostScope->created_.push_back(array);
    }
}

void CallArrays::forget(const HostArray* array) noexcept {
    for (CallArrays* scope = innermostScope; scope != nullptr; scope = scope->enclosing_) {
        auto found = std::find(scope->created_.begin(), scope->created_.end(), array);
        if (found != scope->created_.end()) {
            scope->created_.erase(found);
            return;
        }
    }
}

}  // namespace kov

using kov::ArrayClass;

bool ulaIsClass(const HostArray* array, const char* className) {
    if (className == nullptr) {
        return false;
    }
    if (array->arrayClass() == ArrayClass::doubleArray) {
        return std::strcmp(className, "double") == 0;
    }
    // strcmp stops at the first difference, where comparing with the std::string would first
    // measure `className`: the plug-in tries several names on every quantizer input. The length
    // check refuses a name that only matches up to a NUL inside it.
    const std::string& name = array->className();
    return std::strcmp(name.c_str(), className) == 0 && std::strlen(className) == name.size();
}

int32_t ulaGetNumberOfElements(const HostArray* array) { return array->elements(); }

const int32_t* ulaGetDimensions(const HostArray* array) { return array->dims().data(); }

int32_t ulaGetDimensionCount(const HostArray* array) {
    return static_cast<int32_t>(array->dims().size());
}

int32_t ulaGetN(const HostArray* array) { return array->columns(); }

bool ulaHasImaginaryData(const HostArray* array) {
    return array->complexMark() && array->hasImaginary();
}

double* ulaGetRealData(const HostArray* array) { return const_cast<HostArray*>(array)->realData(); }

double* ulaGetImaginaryData(const HostArray* array) {
    return const_cast<HostArray*>(array)->imagData();
}

HostArray* ulaCreateDoubleMatrix(int32_t rows, int32_t cols, int32_t complexity) {
    const bool complex = kov::complexityFlag(complexity);
    const int32_t dims[] = {rows, cols};
    return kov::createdForPlugin(kov::newDoubleArray(dims, complex, complex));
}

HostArray* ulaCreateNumericArray(int32_t dimCount, const int32_t* dims, int32_t classId,
                                 int32_t complexity) {
    if (classId != kovDoubleClassId) {
        kov::raiseHostError("Class identifier " + std::to_string(classId) +
                            " is not supported; the only class is " +
                            std::to_string(kovDoubleClassId) + " (double).");
    }
    return kov::createdNumericArray(dimCount, dims, complexity, true);
}

HostArray* kovCreateArrayToFill(int32_t dimCount, const int32_t* dims, int32_t complexity) {
    return kov::createdNumericArray(dimCount, dims, complexity, false);
}
