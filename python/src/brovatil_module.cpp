// The extension module brovatil._brovatil: host quantizers, NumPy <-> host array conversion and the
// plug-in loader, for the pure-Python layer of the brovatil package.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <complex>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "python/src/codes_bindings.hpp"
#include "host/array.hpp"
#include "runtime/array.hpp"
#include "runtime/call_control.hpp"
#include "runtime/error.hpp"
#include "runtime/exact_precision.hpp"
#include "runtime/plugin.hpp"
#include "runtime/printable_text.hpp"
#include "runtime/quantizers.hpp"

namespace py = pybind11;

namespace {

template <class T>
using ColumnMajor = py::array_t<T, py::array::f_style | py::array::forcecast>;

constexpr int32_t largestDimension = std::numeric_limits<int32_t>::max();

// The bound class of T, looked up once: pybind11's lookup hashes the type's name, and a small call
// would make several lookups per input. Only bound methods ask, after the module has registered
// its classes; the GIL they hold orders the first lookups.
template <class T>
const py::detail::type_info* boundClass() {
    static const py::detail::type_info* info = nullptr;
    if (info == nullptr) info = py::detail::get_type_info(typeid(T), true);
    return info;
}

// Whether `object` is of T's bound class or of a subclass (what py::isinstance<T> tells).
template <class T>
bool isBound(py::handle object) {
    return PyObject_TypeCheck(object.ptr(), boundClass<T>()->type) != 0;
}

// Python can make an object of a bound class with __new__ alone; pybind11 then hands its methods
// raw, unconstructed storage as the C++ value. Every method and property reaches the value through
// this check, which refuses such an object (and an object of another class) with TypeError.
// The value of T in `self`, or null when `self` is not of T's bound class or was made without
// __init__. An instance whose only bound class is T (pybind11's simple layout: every object here,
// also of a Python subclass such as the package's Quantizer) holds it in place; the general lookup
// would first search the bound classes of the subclass, on every input of every call.
template <class T>
T* initialisedValue(py::handle self) {
    if (!isBound<T>(self)) return nullptr;
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    const py::detail::value_and_holder held =
        instance->simple_layout ? py::detail::value_and_holder(instance, boundClass<T>(), 0, 0)
                                : instance->get_value_and_holder(boundClass<T>(), false);
    return held && held.holder_constructed() ? held.template value_ptr<T>() : nullptr;
}

template <class T>
bool isInitialised(py::handle self) {
    return initialisedValue<T>(self) != nullptr;
}

template <class T>
T& initialised(py::handle self, const char* className) {
    T* value = initialisedValue<T>(self);
    if (value == nullptr) {
        if (!isBound<T>(self)) {
            throw py::type_error(std::string(className) + ": expected a " + className +
                                 " object, got " +
                                 std::string(py::str(py::type::handle_of(self).attr("__name__"))) +
                                 ".");
        }
        throw py::type_error(std::string(className) +
                             ": this object was made without __init__ and holds nothing; make one "
                             "with " + className + "(...).");
    }
    return *value;
}

// Real values to be passed as a host array marked complex but without imaginary data.
struct ComplexMarked {
    py::array values;
};

// A host quantizer together with the class name its object array carries. The object array is
// made once with the handle: both are fixed for its life, and a call only reads its inputs, so
// every call passes the same array instead of building and freeing one per quantizer input.
struct QuantizerHandle {
    QuantizerHandle(std::shared_ptr<kov::FormatQuantizer> made, std::string name)
        : quantizer(std::move(made)),
          className(std::move(name)),
          hostObject(kov::makeQuantizerArray(quantizer, className)) {}

    std::shared_ptr<kov::FormatQuantizer> quantizer;
    std::string className;
    kov::Array hostObject;
};

// The host's call lock, held while a quantizer's statistics are read or changed from Python, so
// that they are never touched while a call on another thread uses them. Waits without the GIL, so
// that the running call can end.
class HostCallLock {
public:
    HostCallLock() : lock_(kov::callLock(), std::try_to_lock) {
        if (!lock_.owns_lock()) {
            py::gil_scoped_release unlocked;
            lock_.lock();
        }
    }

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

QuantizerHandle& quantizerOf(py::handle self) {
    return initialised<QuantizerHandle>(self, "Quantizer");
}

// A property of a quantizer, read through that check.
template <class Read>
auto ofQuantizer(Read read) {
    return [read](py::handle self) { return read(quantizerOf(self)); };
}

std::string joinedClassNames() {
    std::string names;
    for (const char* name : kov::quantizerClassNames) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

void checkClassName(const std::string& className) {
    for (const char* name : kov::quantizerClassNames) {
        if (className == name) return;
    }
    throw py::value_error("Quantizer: '" + kov::printableText(className) +
                          "' is not a quantizer class name; allowed: " + joinedClassNames() + ".");
}

// Looks a name up among the values first..last of an enum by the host's own spelling of them.
template <class Enum, class NameOf>
Enum enumFromName(std::string_view name, Enum first, Enum last, NameOf nameOf, const char* what) {
    std::string allowed;
    for (auto value = static_cast<int>(first); value <= static_cast<int>(last); ++value) {
        const auto candidate = static_cast<Enum>(value);
        if (nameOf(candidate) == name) return candidate;
        if (!allowed.empty()) allowed += ", ";
        allowed += nameOf(candidate);
    }
    throw py::value_error("Quantizer: unknown " + std::string(what) + " '" + kov::printableText(name) +
                          "'; allowed: " + allowed + ".");
}

int32_t lengthField(int64_t value, const char* what) {
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        throw py::value_error("Quantizer: " + std::string(what) + " " + std::to_string(value) +
                              " is out of range.");
    }
    return static_cast<int32_t>(value);
}

QuantizerHandle quantizerFromText(const std::string& text, const std::string& className) {
    checkClassName(className);
    try {
        return QuantizerHandle(kov::makeQuantizer(text), className);
    } catch (const kov::HostError& error) {
        throw py::value_error(error.what());
    }
}

// Fields not given keep the defaults of the mode.
QuantizerHandle quantizerFromFields(const std::string& modeText, std::optional<int64_t> wordLength,
                                    std::optional<int64_t> fractionLength,
                                    std::optional<int64_t> exponentLength,
                                    const std::optional<std::string>& roundText,
                                    const std::optional<std::string>& overflowText,
                                    const std::string& className) {
    checkClassName(className);
    const auto mode = enumFromName(modeText, kov::QuantizerMode::fixed, kov::QuantizerMode::none,
                                   kov::modeName, "mode");
    try {
        kov::QuantizerFormat format = kov::defaultQuantizerFormat(mode);
        if (wordLength) format.wordLength = lengthField(*wordLength, "wordlength");
        if (fractionLength) format.fractionLength = lengthField(*fractionLength, "fractionlength");
        if (exponentLength) format.exponentLength = lengthField(*exponentLength, "exponentlength");
        if (roundText) {
            format.round = enumFromName(*roundText, kov::RoundMode::floor, kov::RoundMode::halfodd,
                                        kov::roundModeName, "round mode");
        }
        if (overflowText) {
            format.overflow =
                enumFromName(*overflowText, kov::OverflowMode::saturate, kov::OverflowMode::inf,
                             kov::overflowModeName, "overflow mode");
        }
        kov::validateQuantizerFormat(format);
        return QuantizerHandle(std::make_shared<kov::FormatQuantizer>(format), className);
    } catch (const kov::HostError& error) {
        throw py::value_error(error.what());
    }
}

// NumPy's conversion failed (ensure() clears its error): the values were not numbers.
py::type_error notNumeric(const std::string& what) {
    return py::type_error(what + " must be numeric (float64 or complex128).");
}

// Whether `values` is a plain NumPy array (not a subclass) of native float64 or complex128: the
// element types the host takes as they are.
bool isHostReady(py::handle values) {
    const auto& numpy = py::detail::npy_api::get();
    if (Py_TYPE(values.ptr()) != numpy.PyArray_Type_) return false;
    const auto* descr = py::detail::array_descriptor_proxy(py::detail::array_proxy(values.ptr())->descr);
    constexpr char nativeOrder = std::endian::native == std::endian::little ? '<' : '>';
    const bool native = descr->byteorder == '=' || descr->byteorder == nativeOrder;
    return native && (descr->type_num == py::detail::npy_api::NPY_DOUBLE_ ||
                      descr->type_num == py::detail::npy_api::NPY_CDOUBLE_);
}

// `values` as a column-major array of T: the array itself when it is one already (a plain array
// of T, aligned and column-major, as most inputs are; NumPy's conversion would return it
// unchanged), else NumPy's conversion (a copy, cast as needed); null when the values are not
// numbers.
template <class T>
ColumnMajor<T> inColumnMajor(const py::array& values) {
    using numpy = py::detail::npy_api;
    constexpr int typeNumber = std::is_same_v<T, double> ? numpy::NPY_DOUBLE_ : numpy::NPY_CDOUBLE_;
    constexpr int inPlace = numpy::NPY_ARRAY_F_CONTIGUOUS_ | numpy::NPY_ARRAY_ALIGNED_;
    const auto* array = py::detail::array_proxy(values.ptr());
    if (isHostReady(values) && py::detail::array_descriptor_proxy(array->descr)->type_num == typeNumber &&
        (array->flags & inPlace) == inPlace) {
        return py::reinterpret_borrow<ColumnMajor<T>>(values);
    }
    return ColumnMajor<T>::ensure(values);
}

bool isFixedPoint(kov::QuantizerMode mode) {
    return mode == kov::QuantizerMode::fixed || mode == kov::QuantizerMode::ufixed;
}

// Quantizes one double in a number as wide as the quantizer needs (at least a double), so the
// quantized value is exact before it is rounded to the nearest double for NumPy.
double quantizeValue(kov::FormatQuantizer& quantizer, double value) {
    const unsigned long precision =
        std::max<unsigned long>(quantizer.precision, number::doublePrecision);
    number held(value, precision, false);
    quantizer.quantize(&held);
    return held.todouble();
}

// A quantized copy of `values` (float64 or complex128, the real part before the imaginary part of
// each element, elements in C order). An overflow in an `error` quantizer ends it with
// QuantizerOverflowError (a ValueError and a HostError), as it does inside a call.
py::array quantizeArray(QuantizerHandle& handle, const py::array& values) {
    kov::FormatQuantizer& quantizer = *handle.quantizer;
    const HostCallLock held;
    try {
        if (values.dtype().kind() == 'c') {
            auto in = py::array_t<std::complex<double>,
                                  py::array::c_style | py::array::forcecast>::ensure(values);
            if (!in) throw notNumeric("Quantizer.quantize: values");
            py::array_t<std::complex<double>, py::array::c_style> out(
                std::vector<py::ssize_t>(in.shape(), in.shape() + in.ndim()));
            const std::complex<double>* source = in.data();
            std::complex<double>* target = out.mutable_data();
            for (py::ssize_t i = 0; i < in.size(); ++i) {
                const double re = quantizeValue(quantizer, source[i].real());
                const double im = quantizeValue(quantizer, source[i].imag());
                target[i] = {re, im};
            }
            return out;
        }
        auto in = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
        if (!in) throw notNumeric("Quantizer.quantize: values");
        py::array_t<double, py::array::c_style> out(
            std::vector<py::ssize_t>(in.shape(), in.shape() + in.ndim()));
        const double* source = in.data();
        double* target = out.mutable_data();
        for (py::ssize_t i = 0; i < in.size(); ++i) target[i] = quantizeValue(quantizer, source[i]);
        return out;
    } catch (const kov::QuantizerOverflow&) {
        throw;
    } catch (const kov::HostError& error) {
        throw py::value_error(error.what());
    }
}

// Room on the stack for the short lists of a call (dimension lists, the inputs), taken from the
// heap only beyond it: each list would otherwise cost an allocation and a free on every call.
class Scratch {
public:
    std::pmr::memory_resource* memory() { return &memory_; }

private:
    std::array<std::byte, 512> room_;
    std::pmr::monotonic_buffer_resource memory_{room_.data(), room_.size()};
};

// The host's dimension list of a NumPy array: a 0-d array is 1 by 1, a 1-D array of n elements is
// n by 1, more dimensions are kept as they are.
std::pmr::vector<int32_t> hostDimensions(const py::array& values, size_t inputIndex,
                                         std::pmr::memory_resource* memory) {
    if (values.ndim() == 0) return {{1, 1}, memory};
    std::pmr::vector<int32_t> dims(memory);
    dims.reserve(static_cast<size_t>(std::max<py::ssize_t>(values.ndim(), 2)));
    for (py::ssize_t axis = 0; axis < values.ndim(); ++axis) {
        const py::ssize_t extent = values.shape(axis);
        if (extent > largestDimension) {
            throw py::value_error("call: dimension " + std::to_string(axis) + " of input " +
                                  std::to_string(inputIndex) + " is " + std::to_string(extent) +
                                  "; a host array dimension is at most " +
                                  std::to_string(largestDimension) + ".");
        }
        dims.push_back(static_cast<int32_t>(extent));
    }
    if (dims.size() == 1) dims.push_back(1);
    return dims;
}

// A host double array holding `values` with element (i, j, ...) of the NumPy array at element
// (i, j, ...) of the host array, which is column-major.
kov::Array toHostArray(const py::array& values, size_t inputIndex) {
    Scratch scratch;
    const std::pmr::vector<int32_t> dims = hostDimensions(values, inputIndex, scratch.memory());
    if (values.dtype().kind() == 'c') {
        auto columnMajor = inColumnMajor<std::complex<double>>(values);
        if (!columnMajor) throw notNumeric("call: input " + std::to_string(inputIndex));
        return kov::makeComplexArray(
            dims, std::span<const std::complex<double>>(columnMajor.data(),
                                                        static_cast<size_t>(columnMajor.size())));
    }
    auto columnMajor = inColumnMajor<double>(values);
    if (!columnMajor) throw notNumeric("call: input " + std::to_string(inputIndex));
    return kov::makeDoubleArray(
        dims, std::span<const double>(columnMajor.data(), static_cast<size_t>(columnMajor.size())));
}

kov::Array toComplexMarkedArray(const ComplexMarked& marked, size_t inputIndex) {
    Scratch scratch;
    const std::pmr::vector<int32_t> dims = hostDimensions(marked.values, inputIndex, scratch.memory());
    auto columnMajor = inColumnMajor<double>(marked.values);
    if (!columnMajor) throw notNumeric("call: input " + std::to_string(inputIndex));
    return kov::makeDoubleArray(
        dims, std::span<const double>(columnMajor.data(), static_cast<size_t>(columnMajor.size())),
        {}, true);
}

// A new column-major NumPy array of NumPy type `typeNumber` with the host array's dimension list,
// made by NumPy directly: pybind11's constructor would allocate the shape and the strides once more
// each to work out what NumPy works out as well.
py::array newColumnMajor(int typeNumber, const HostArray* array) {
    const int32_t* dims = ulaGetDimensions(array);
    Scratch scratch;
    const std::pmr::vector<Py_intptr_t> shape(dims, dims + ulaGetDimensionCount(array), scratch.memory());
    const auto& numpy = py::detail::npy_api::get();
    PyObject* made = numpy.PyArray_NewFromDescr_(numpy.PyArray_Type_, numpy.PyArray_DescrFromType_(typeNumber),
                                                 static_cast<int>(shape.size()), shape.data(), nullptr, nullptr,
                                                 py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_, nullptr);
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(made);
}

// A NumPy array with the host array's dimension list and data: complex128 when the array carries
// imaginary data, float64 otherwise.
py::array toNumpy(const HostArray* array, size_t outputIndex) {
    if (kov::arrayClass(array) != kov::ArrayClass::doubleArray) {
        throw std::runtime_error("brovatil: output " + std::to_string(outputIndex) +
                                 " of the plug-in is not a double array.");
    }
    const int32_t count = ulaGetNumberOfElements(array);
    const double* real = count > 0 ? ulaGetRealData(array) : nullptr;
    const double* imag = count > 0 ? ulaGetImaginaryData(array) : nullptr;
    // An empty array has no data to tell by, so its complex mark decides.
    const bool complex = count > 0 ? ulaHasImaginaryData(array) : kov::isComplexMarked(array);
    using numpy = py::detail::npy_api;
    py::array out = newColumnMajor(complex ? numpy::NPY_CDOUBLE_ : numpy::NPY_DOUBLE_, array);
    void* data = py::detail::array_proxy(out.ptr())->data;
    if (complex) {
        auto* target = static_cast<std::complex<double>*>(data);
        for (int32_t i = 0; i < count; ++i) target[i] = {real[i], imag[i]};
    } else if (count > 0) {
        std::copy_n(real, count, static_cast<double*>(data));
    }
    return out;
}

// Calls longer than this many tap operations (elements of X times half the taps) run on a thread
// of their own while the calling thread waits in short slices and checks for signals; shorter ones
// end within a fraction of a second anyway and run directly.
constexpr int64_t interruptibleWork = int64_t{1} << 18;
// Taking the GIL to look for a signal costs microseconds; every 5 ms keeps the wait for Ctrl-C
// small beside the unwinding of the call (freeing its arrays).
constexpr auto signalCheckInterval = std::chrono::milliseconds(5);

int64_t estimatedWork(std::span<const HostArray* const> inputs) {
    if (inputs.size() < 2) return 0;
    const int64_t taps = ulaGetNumberOfElements(inputs[0]) / 2 + 1;
    return taps * ulaGetNumberOfElements(inputs[1]);
}

// Runs the call without the GIL. A long one made on Python's main thread runs on a thread of its
// own while this thread checks for signals every few milliseconds: on Ctrl-C (any signal whose handler raises) the call is
// asked to stop, which it does within one block of samples, and the handler's exception
// (KeyboardInterrupt) is raised once the call has ended and freed what it made.
std::vector<kov::Array> runCall(const kov::Plugin& plugin, int32_t nOutputs,
                                std::span<const HostArray* const> inputs, bool freshDefaults,
                                const kov::CallOptions& callOptions) {
    kov::StopRequest stop;
    kov::CallOptions options = callOptions;
    options.stop = &stop;
    const auto call = [&] {
        const std::lock_guard<std::recursive_mutex> serialised(kov::callLock());
        // The entry point builds the numerator before it installs the call's working precision,
        // so the numerator takes the default the previous call left: after a call wider than a
        // double, a narrower one multiplies in multiple precision. `call` keeps that, as the entry
        // point stands; the everyday forms start from the host's initial default, so that their
        // results never depend on the calls before them.
        if (freshDefaults) number::setDefaultPrecision(number::doublePrecision, false);
        return plugin.call(nOutputs, inputs, options);
    };
    // Python runs signal handlers on its main thread only; on any other (a Dask worker's task
    // thread, say) there is nothing to look for, and taking the GIL every few milliseconds would
    // only compete with that process's other threads.
    const bool interruptible = estimatedWork(inputs) >= interruptibleWork &&
                               PyThread_get_thread_ident() ==
                                   py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    std::optional<py::error_already_set> signalled;
    std::vector<kov::Array> outputs;
    {
        py::gil_scoped_release unlocked;
        if (!interruptible) return call();
        std::mutex doneLock;
        std::condition_variable doneSignal;
        bool done = false;
        std::exception_ptr failure;
        std::thread worker;
        try {
            worker = std::thread([&] {
                try {
                    outputs = call();
                } catch (...) {
                    failure = std::current_exception();
                }
                const std::lock_guard<std::mutex> guard(doneLock);
                done = true;
                doneSignal.notify_one();
            });
        } catch (const std::system_error&) {
            return call();  // no thread to spare: run here, uninterruptible
        }
        std::unique_lock<std::mutex> waiting(doneLock);
        while (!doneSignal.wait_for(waiting, signalCheckInterval, [&] { return done; })) {
            waiting.unlock();
            {
                py::gil_scoped_acquire held;
                if (PyErr_CheckSignals() != 0) signalled.emplace();
            }
            if (signalled) {
                stop.request();
                waiting.lock();
                doneSignal.wait(waiting, [&] { return done; });
                break;
            }
            waiting.lock();
        }
        waiting.unlock();
        worker.join();
        if (!signalled && failure) std::rethrow_exception(failure);
    }
    if (signalled) {
        outputs.clear();  // a call that finished as the signal came is discarded too
        throw *signalled;
    }
    return outputs;
}

// An input that is neither a plain float64/complex128 array, a quantizer nor a ComplexMarked as a
// NumPy array: through `convert` first when it is given (the package's numeric_array, whose checks
// refuse what would lose information), then through NumPy.
py::array inputValues(const py::object& input, size_t index, const py::object& convert) {
    const py::object converted = convert.is_none() ? input : convert(input, "call: input " + std::to_string(index));
    py::array values = py::array::ensure(converted);
    if (!values) throw notNumeric("call: input " + std::to_string(index));
    return values;
}

py::tuple callPlugin(const kov::Plugin& plugin, int64_t nargout, const py::sequence& inputs,
                     bool freshDefaults, int64_t threads, int64_t parallelWork, const py::object& convert) {
    if (nargout < std::numeric_limits<int32_t>::min() ||
        nargout > std::numeric_limits<int32_t>::max()) {
        throw py::value_error("call: nargout " + std::to_string(nargout) +
                              " is not a 32-bit integer.");
    }
    if (threads < 0 || threads > kov::maxCallThreads) {
        throw py::value_error("threads: " + std::to_string(threads) +
                              " is not a thread count; expected a whole number from 1 to " +
                              std::to_string(kov::maxCallThreads) + ", or None for every core.");
    }
    // The arrays made for this call; a quantizer's object array is its handle's.
    const size_t inputCount = inputs.size();
    Scratch scratch;
    std::pmr::vector<kov::Array> owned(scratch.memory());
    owned.reserve(inputCount);
    std::pmr::vector<const HostArray*> borrowed(scratch.memory());
    borrowed.reserve(inputCount);
    for (size_t i = 0; i < inputCount; ++i) {
        const py::object input = inputs[i];
        if (isBound<QuantizerHandle>(input)) {
            borrowed.push_back(quantizerOf(input).hostObject.get());
            continue;
        }
        if (isHostReady(input)) {
            owned.push_back(toHostArray(py::reinterpret_borrow<py::array>(input), i));
        } else if (isBound<ComplexMarked>(input)) {
            owned.push_back(toComplexMarkedArray(initialised<ComplexMarked>(input, "ComplexMarked"), i));
        } else {
            owned.push_back(toHostArray(inputValues(input, i, convert), i));
        }
        borrowed.push_back(owned.back().get());
    }

    // The GIL is released through the call; calls still never overlap, because the plug-in's
    // quantizer slots and the number defaults are process-wide: Plugin::call serialises them on
    // the host's call lock.
    kov::CallOptions options;
    options.threads = static_cast<int32_t>(threads);
    options.parallelWork = parallelWork;
    const std::vector<kov::Array> outputs = runCall(
        plugin, static_cast<int32_t>(nargout), std::span<const HostArray* const>(borrowed), freshDefaults, options);

    const size_t count = static_cast<size_t>(std::max<int64_t>(nargout, 1));
    py::tuple results(count);
    for (size_t k = 0; k < count; ++k) {
        if (k >= outputs.size() || !outputs[k]) {
            throw std::runtime_error("brovatil: the plug-in returned no output " +
                                     std::to_string(k) + " although " + std::to_string(count) +
                                     " were asked for.");
        }
        results[k] = toNumpy(outputs[k].get(), k);
    }
    return results;
}

// Properties that a mode does not have read as None.
std::optional<int32_t> wordLengthOf(const QuantizerHandle& handle) {
    const kov::QuantizerFormat& format = handle.quantizer->format();
    if (format.mode == kov::QuantizerMode::none) return std::nullopt;
    return format.wordLength;
}

std::optional<int32_t> fractionLengthOf(const QuantizerHandle& handle) {
    const kov::QuantizerFormat& format = handle.quantizer->format();
    if (!isFixedPoint(format.mode)) return std::nullopt;
    return format.fractionLength;
}

std::optional<int32_t> exponentLengthOf(const QuantizerHandle& handle) {
    const kov::QuantizerFormat& format = handle.quantizer->format();
    if (isFixedPoint(format.mode) || format.mode == kov::QuantizerMode::none) return std::nullopt;
    return format.exponentLength;
}

std::optional<std::string> roundModeOf(const QuantizerHandle& handle) {
    const kov::QuantizerFormat& format = handle.quantizer->format();
    if (format.mode == kov::QuantizerMode::none) return std::nullopt;
    return std::string(kov::roundModeName(format.round));
}

std::optional<std::string> overflowModeOf(const QuantizerHandle& handle) {
    const kov::QuantizerFormat& format = handle.quantizer->format();
    if (format.mode == kov::QuantizerMode::none) return std::nullopt;
    return std::string(kov::overflowModeName(format.overflow));
}

// A copy, taken while no call uses the quantizer.
kov::QuantizerStatistics statisticsOf(const QuantizerHandle& handle) {
    const HostCallLock held;
    return handle.quantizer->statistics();
}

// The statistics as a plain tuple (operations, overflows, positive overflows, negative overflows,
// underflows, inexact, min, max; min and max None until a value is seen), to carry them between
// processes.
py::tuple statisticsTuple(const QuantizerHandle& handle) {
    const kov::QuantizerStatistics s = statisticsOf(handle);
    const py::object none = py::none();
    return py::make_tuple(s.operations, s.overflows, s.positiveOverflows, s.negativeOverflows, s.underflows,
                          s.inexact, s.seen ? py::object(py::float_(s.min)) : none,
                          s.seen ? py::object(py::float_(s.max)) : none);
}

// Adds statistics in the form statisticsTuple gives them, as if this quantizer had seen those values.
void addStatisticsTuple(QuantizerHandle& handle, const py::tuple& fields) {
    if (fields.size() != 8) throw py::value_error("Quantizer: statistics are a tuple of 8 fields.");
    kov::QuantizerStatistics s;
    s.operations = fields[0].cast<uint64_t>();
    s.overflows = fields[1].cast<uint64_t>();
    s.positiveOverflows = fields[2].cast<uint64_t>();
    s.negativeOverflows = fields[3].cast<uint64_t>();
    s.underflows = fields[4].cast<uint64_t>();
    s.inexact = fields[5].cast<uint64_t>();
    s.seen = !fields[6].is_none();
    if (s.seen) {
        s.min = fields[6].cast<double>();
        s.max = fields[7].cast<double>();
    }
    const HostCallLock held;
    handle.quantizer->addStatistics(s);
}

// None until a value has been seen.
std::optional<double> minOf(const QuantizerHandle& handle) {
    if (!statisticsOf(handle).seen) return std::nullopt;
    return statisticsOf(handle).min;
}

std::optional<double> maxOf(const QuantizerHandle& handle) {
    if (!statisticsOf(handle).seen) return std::nullopt;
    return statisticsOf(handle).max;
}

// The real and imaginary parts of an operand in column-major order, as the entry point reads them:
// a real operand's in its own array's memory where that is already column-major doubles, which
// `held` keeps alive; a complex operand's parts copied apart.
struct OperandParts {
    py::array held;
    std::vector<double> realCopy;
    std::vector<double> imag;
    std::span<const double> real;
    bool complex = false;
};

OperandParts partsOf(const py::array& values, const char* what) {
    OperandParts parts;
    if (values.dtype().kind() == 'c') {
        auto columnMajor = inColumnMajor<std::complex<double>>(values);
        if (!columnMajor) throw notNumeric(what);
        parts.complex = true;
        parts.realCopy.reserve(static_cast<size_t>(columnMajor.size()));
        parts.imag.reserve(static_cast<size_t>(columnMajor.size()));
        for (py::ssize_t i = 0; i < columnMajor.size(); ++i) {
            parts.realCopy.push_back(columnMajor.data()[i].real());
            parts.imag.push_back(columnMajor.data()[i].imag());
        }
        parts.real = parts.realCopy;
        return parts;
    }
    auto columnMajor = inColumnMajor<double>(values);
    if (!columnMajor) throw notNumeric(what);
    parts.real = {columnMajor.data(), static_cast<size_t>(columnMajor.size())};
    parts.held = std::move(columnMajor);
    return parts;
}

// (bits, exact, widest value in bits): see kov::exactWorkingPrecision.
py::tuple exactPrecision(const py::array& b, const py::array& x, const py::array& zi, const QuantizerHandle& multiplicand,
                         const QuantizerHandle& product, const QuantizerHandle& sum, uint32_t calledPrecision) {
    const OperandParts coefficients = partsOf(b, "b");
    const OperandParts signal = partsOf(x, "x");
    const OperandParts state = partsOf(zi, "zi");
    kov::FilterOperands operands;
    operands.coefficientsReal = coefficients.real;
    operands.coefficientsImag = coefficients.imag;
    operands.complexCoefficients = coefficients.complex;
    operands.signalReal = signal.real;
    operands.signalImag = signal.imag;
    operands.complexSignal = signal.complex;
    operands.stateReal = state.real;
    operands.stateImag = state.imag;
    operands.complexState = state.complex;
    kov::ExactPrecision exact;
    {
        py::gil_scoped_release unlocked;
        exact = kov::exactWorkingPrecision(operands, multiplicand.quantizer->format(), product.quantizer->format(),
                                           sum.quantizer->format(), calledPrecision);
    }
    return py::make_tuple(exact.bits, exact.exact, exact.widestValue);
}

// kov::boundingValues of the values' doubles (both parts of complex ones), found without the GIL:
// a worker's other threads serve its peers meanwhile.
py::array_t<double> boundingValuesOf(const py::array& values) {
    const auto bounding = [&values]<class T>() {
        auto columnMajor = inColumnMajor<T>(values);
        if (!columnMajor) throw notNumeric("bounding_values");
        // A complex array is its parts' doubles side by side; which part a double is does not matter.
        const std::span<const double> doubles(reinterpret_cast<const double*>(columnMajor.data()),
                                              sizeof(T) / sizeof(double) * static_cast<size_t>(columnMajor.size()));
        py::gil_scoped_release unlocked;
        return kov::boundingValues(doubles);
    };
    const std::vector<double> found = values.dtype().kind() == 'c'
                                          ? bounding.template operator()<std::complex<double>>()
                                          : bounding.template operator()<double>();
    return py::array_t<double>(static_cast<py::ssize_t>(found.size()), found.data());
}

py::tuple quantizerClassNames() {
    py::tuple names(std::size(kov::quantizerClassNames));
    for (size_t i = 0; i < std::size(kov::quantizerClassNames); ++i) {
        names[i] = kov::quantizerClassNames[i];
    }
    return names;
}

// The exception classes of the two host errors Python code knows by another class too; made once
// with the module and kept for the life of the process.
PyObject* quantizerOverflowError = nullptr;
PyObject* outOfMemoryError = nullptr;

// A new exception class `name` of the module, derived from both HostError and `builtin`.
PyObject* hostErrorSubclass(py::module_& m, const char* name, py::handle hostError,
                            PyObject* builtin, const char* doc) {
    const std::string qualified = std::string(PyModule_GetName(m.ptr())) + "." + name;
    const py::tuple bases = py::make_tuple(hostError, py::handle(builtin));
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
    if (type == nullptr) throw py::error_already_set();
    m.attr(name) = py::handle(type);
    return type;
}

// _environment_value(name): the variable `name` of the process environment, decoded as os.environ
// decodes it, or None. os.environ writes through to this environment, and reading it here costs no
// KeyError when `name` is not set, as os.environ.get does; a plain C function, since pybind11's
// argument handling would cost more than the lookup on every call.
PyObject* environmentValue(PyObject* /*module*/, PyObject* name) {
    const char* key = PyUnicode_AsUTF8(name);
    if (key == nullptr) return nullptr;
    const char* value = std::getenv(key);
    if (value == nullptr) Py_RETURN_NONE;
    return PyUnicode_DecodeFSDefault(value);
}

PyMethodDef environmentValueMethod = {"_environment_value", environmentValue, METH_O,
                                      "The variable `name` of the process environment, or None."};

}  // namespace

PYBIND11_MODULE(_brovatil, m) {
    m.doc() = "Host quantizers, array conversion and the plug-in loader of the brovatil package.";

    const auto& hostError =
        py::register_exception<kov::HostError>(m, "HostError", PyExc_RuntimeError);
    m.attr("available_cores") = py::cpp_function(&kov::availableCores);
    m.def("_live_arrays", &kov::liveArrayCount, "Host arrays alive in the process (for leak checks in tests).");
    m.attr("_environment_value") =
        py::reinterpret_steal<py::object>(PyCFunction_New(&environmentValueMethod, nullptr));
    py::register_exception<kov::LoadError>(m, "LoadError", PyExc_OSError);
    quantizerOverflowError =
        hostErrorSubclass(m, "QuantizerOverflowError", hostError, PyExc_ValueError,
                          "An overflow in a quantizer whose overflow mode is 'error': a HostError and a "
                          "ValueError.");
    outOfMemoryError = hostErrorSubclass(m, "OutOfMemoryError", hostError, PyExc_MemoryError,
                                         "The host ran out of memory during a call: a HostError and a "
                                         "MemoryError.");
    // Tried before the HostError translator, which would take these as plain host errors.
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const kov::QuantizerOverflow& error) {
            PyErr_SetString(quantizerOverflowError, error.what());
        } catch (const kov::OutOfMemory& error) {
            PyErr_SetString(outOfMemoryError, error.what());
        }
    });
    m.attr("quantizer_class_names") = quantizerClassNames();
    addCodeBindings(m);

    using Handle = const QuantizerHandle&;
    py::class_<QuantizerHandle>(m, "Quantizer", "A host quantizer (see brovatil.Quantizer).")
        .def(py::init(&quantizerFromText), py::arg("text"), py::arg("classname"))
        .def(py::init(&quantizerFromFields), py::arg("mode"), py::arg("wordlength"),
             py::arg("fractionlength"), py::arg("exponentlength"), py::arg("roundmode"),
             py::arg("overflowmode"), py::arg("classname"))
        .def_property_readonly("_initialised", &isInitialised<QuantizerHandle>)
        .def_property_readonly("mode", ofQuantizer([](Handle h) {
            return std::string(kov::modeName(h.quantizer->format().mode));
        }))
        .def_property_readonly("wordlength", ofQuantizer(&wordLengthOf))
        .def_property_readonly("fractionlength", ofQuantizer(&fractionLengthOf))
        .def_property_readonly("exponentlength", ofQuantizer(&exponentLengthOf))
        .def_property_readonly("roundmode", ofQuantizer(&roundModeOf))
        .def_property_readonly("overflowmode", ofQuantizer(&overflowModeOf))
        .def_property_readonly("classname", ofQuantizer([](Handle h) { return h.className; }))
        .def_property_readonly("text", ofQuantizer([](Handle h) { return h.quantizer->text(); }))
        .def_property_readonly("precision", ofQuantizer([](Handle h) { return h.quantizer->precision; }))
        .def_property_readonly("counter", ofQuantizer([](Handle h) {
            const HostCallLock held;
            return h.quantizer->counter;
        }))
        .def_property_readonly("operations",
                               ofQuantizer([](Handle h) { return statisticsOf(h).operations; }))
        .def_property_readonly("overflows",
                               ofQuantizer([](Handle h) { return statisticsOf(h).overflows; }))
        .def_property_readonly("positive_overflows",
                               ofQuantizer([](Handle h) { return statisticsOf(h).positiveOverflows; }))
        .def_property_readonly("negative_overflows",
                               ofQuantizer([](Handle h) { return statisticsOf(h).negativeOverflows; }))
        .def_property_readonly("underflows",
                               ofQuantizer([](Handle h) { return statisticsOf(h).underflows; }))
        .def_property_readonly("inexact", ofQuantizer([](Handle h) { return statisticsOf(h).inexact; }))
        .def_property_readonly("min", ofQuantizer(&minOf))
        .def_property_readonly("max", ofQuantizer(&maxOf))
        .def_property_readonly("range", ofQuantizer([](Handle h) {
            return py::make_tuple(h.quantizer->rangeMin(), h.quantizer->rangeMax());
        }))
        .def("reset",
             [](py::handle self) {
                 QuantizerHandle& handle = quantizerOf(self);
                 const HostCallLock held;
                 handle.quantizer->reset();
             })
        .def(
            "quantize",
            [](py::handle self, const py::array& values) {
                return quantizeArray(quantizerOf(self), values);
            },
            py::arg("values"))
        .def("_statistics", [](py::handle self) { return statisticsTuple(quantizerOf(self)); })
        .def(
            "_add_statistics",
            [](py::handle self, const py::tuple& statistics) { addStatisticsTuple(quantizerOf(self), statistics); },
            py::arg("statistics"));

    m.def("exact_precision", &exactPrecision, py::arg("b"), py::arg("x"), py::arg("zi"), py::arg("multiplicand"),
          py::arg("product"), py::arg("sum"), py::arg("called_precision"),
          "(bits, exact, widest): the working precision at which every step of the call is exact.");
    m.def("bounding_values", &boundingValuesOf, py::arg("values"),
          "A few of the values that bound them all as exact_precision reads a signal: the bounding values\n"
          "of a signal's parts, gathered, give the precision of the whole signal.");
    m.def(
        "precision_quantizer",
        [](uint32_t bits, const std::string& className) {
            checkClassName(className);
            return QuantizerHandle(kov::makePrecisionQuantizer(bits), className);
        },
        py::arg("bits"), py::arg("classname"), "A none quantizer asking for `bits` of working precision.");

    py::class_<ComplexMarked>(m, "ComplexMarked",
                              "Real values passed as an array marked complex without imaginary data.")
        .def(py::init([](const py::array& values) {
                 if (values.dtype().kind() == 'c') {
                     throw py::type_error("complex_marked: the values must be real.");
                 }
                 return ComplexMarked{values};
             }),
             py::arg("values"))
        .def_property_readonly("values", [](py::handle self) {
            return initialised<ComplexMarked>(self, "ComplexMarked").values;
        });

    py::class_<kov::Plugin>(m, "Plugin", "An opened plug-in library and its entry point.")
        .def(py::init<const std::string&>(), py::arg("path"))
        .def_property_readonly("path", [](py::handle self) {
            return initialised<kov::Plugin>(self, "Plugin").path();
        })
        .def(
            "call",
            [](py::handle self, int64_t nargout, const py::sequence& inputs, bool freshDefaults, int64_t threads,
               std::optional<int64_t> parallelWork, const py::object& convert) {
                return callPlugin(initialised<kov::Plugin>(self, "Plugin"), nargout, inputs, freshDefaults,
                                  threads, parallelWork.value_or(kov::defaultParallelWork), convert);
            },
            py::arg("nargout"), py::arg("inputs"), py::arg("fresh_defaults") = false, py::arg("threads") = 0,
            py::arg("parallel_work") = py::none(), py::arg("convert") = py::none(),
            "Calls the entry point on `inputs`; `convert(value, what)`, when given, makes a NumPy array of "
            "an input that is not a quantizer, a ComplexMarked or a plain float64/complex128 array.");
}
