// The extension's code functions, on the host's code conversions, compare and intermediates.
#include "python/src/codes_bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/codes.hpp"
#include "runtime/error.hpp"
#include "runtime/intermediates.hpp"

namespace py = pybind11;

namespace {

// Parses the format text for every binding here but dump. Whatever standard exception the parser
// raises becomes a Python ValueError that starts with the Python-side function name, so the user
// sees which call refused the text.
kov::CodeFormat formatOf(const std::string& text, const char* function) {
    try {
        return kov::parseCodeFormat(text);
    } catch (const std::exception& error) {
        throw py::value_error(std::string(function) + ": " + error.what());
    }
}

// The dimensions as a list that can shape a new array: {2, 3} for a 2-by-3 array, and an empty
// list for a 0-D one, which makes the result 0-D too.
std::vector<py::ssize_t> shapeOf(const py::array& values) {
    return std::vector<py::ssize_t>(values.shape(), values.shape() + values.ndim());
}

py::object pythonInteger(const std::string& decimal) {
    // PyLong_FromString returns a new reference, so it is stolen rather than borrowed; borrowing
    // would leak one integer per call. Going through decimal text keeps codes wider than 64 bits
    // exact.
    return py::reinterpret_steal<py::object>(PyLong_FromString(decimal.c_str(), nullptr, 10));
}

// Codes as NumPy holds them: int64 when every code of the format fits, else Python ints.
py::array toPython(const kov::CodeArray& codes, const std::vector<py::ssize_t>& shape) {
    // The choice rests on the format, not on the codes present, so one format gives the same dtype
    // for every input, even an empty one.
    if (codes.format().fitsInt64()) {
        py::array_t<int64_t> out(shape);
        int64_t* target = out.mutable_data();
        for (size_t i = 0; i < codes.size(); ++i) target[i] = codes.integer(i);
        return out;
    }
    py::array out(py::dtype("O"), shape);
    auto** target = static_cast<PyObject**>(out.mutable_data());
    for (size_t i = 0; i < codes.size(); ++i) {
        py::object value = pythonInteger(codes.decimal(i));
        // The slot may already own a reference, or be null, so it is dropped before being
        // overwritten; release() on the next line then hands the new integer's reference to the
        // array without another count.
        Py_XDECREF(target[i]);
        target[i] = value.release().ptr();
    }
    return out;
}

// `index` is the flat position in C order, not a coordinate: in a 2-by-3 array, the element at row
// 1, column 0 is reported as element 3.
[[noreturn]] void failElement(const char* function, py::ssize_t index, const std::exception& error) {
    throw py::value_error(std::string(function) + ": element " + std::to_string(index) + ": " + error.what());
}

// Integer codes from NumPy (signed or unsigned integers, or Python ints in an object array), in C order.
kov::CodeArray fromPython(const py::array& values, const kov::CodeFormat& format, const char* function) {
    const char kind = values.dtype().kind();
    kov::CodeArray codes(format, static_cast<size_t>(values.size()));
    // Declared outside the try so that the handler below can still name the element at which a
    // setter threw.
    py::ssize_t index = 0;
    try {
        if (kind == 'i' || kind == 'b') {
            // Brings narrower, strided or Fortran-ordered input to contiguous int64, so that
            // in.data() can be walked by flat index. A boolean array comes this way too, as codes
            // 0 and 1.
            auto in = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
            for (; index < in.size(); ++index) codes.setInteger(static_cast<size_t>(index), in.data()[index]);
        } else if (kind == 'u') {
            // Unsigned input has its own path because a uint64 of 2^63 or more would turn negative
            // if cast to int64.
            auto in = py::array_t<uint64_t, py::array::c_style | py::array::forcecast>::ensure(values);
            for (; index < in.size(); ++index) codes.setUnsigned(static_cast<size_t>(index), in.data()[index]);
        } else if (kind == 'O') {
            const py::array in = py::array::ensure(values, py::array::c_style);
            auto* const* items = static_cast<PyObject* const*>(in.data());
            for (; index < in.size(); ++index) {
                const py::handle item(items[index]);
                // Python's bool is a subclass of int and passes PyLong_Check, so True and False
                // inside an object array are turned away separately.
                if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr())) {
                    // Thrown as a CodeError, so the handler below adds the function name and
                    // element index as it does for a code the setters refuse.
                    throw kov::CodeError(std::string(py::str(py::repr(item))) + " is not an integer code");
                }
                codes.setDecimal(static_cast<size_t>(index), std::string(py::str(item)));
            }
        } else {
            // Floating-point input lands here instead of being truncated. The handler below
            // catches only CodeError, so this reaches Python as a TypeError with no element index.
            throw py::type_error(std::string(function) + ": codes must be integers (an integer array, or Python "
                                 "ints in an object array), not " + std::string(py::str(values.dtype())) +
                                 "; the codes of values are brovatil.codes(values, quantizer)");
        }
    } catch (const kov::CodeError& error) {
        failElement(function, index, error);
    }
    return codes;
}

py::array codesOfValues(const py::array& values, const std::string& formatText) {
    const kov::CodeFormat format = formatOf(formatText, "codes");
    // Checked before the conversion, since forcecast would let NumPy drop the imaginary parts and
    // carry on.
    if (values.dtype().kind() == 'c') throw py::type_error("codes: values must be real, not complex");
    auto in = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
    // ensure() clears NumPy's own error and returns a null array when conversion fails, so the
    // failure has to be raised here.
    if (!in) throw py::type_error("codes: values must be numeric");
    kov::CodeArray codes(format, static_cast<size_t>(in.size()));
    for (py::ssize_t i = 0; i < in.size(); ++i) {
        try {
            codes.setValue(static_cast<size_t>(i), in.data()[i]);
        } catch (const kov::CodeError& error) {
            failElement("codes", i, error);
        }
    }
    return toPython(codes, shapeOf(in));
}

py::array valuesOfCodes(const py::array& values, const std::string& formatText) {
    // fromPython reads in C order and the output below is laid out in C order with the same shape,
    // so value i belongs to code i whatever the input's strides were.
    const kov::CodeArray codes = fromPython(values, formatOf(formatText, "from_codes"), "from_codes");
    py::array_t<double> out(shapeOf(values));
    double* target = out.mutable_data();
    for (size_t i = 0; i < codes.size(); ++i) target[i] = codes.value(i);
    return out;
}

py::dict compare(const py::array& rtl, const py::array& golden, const std::string& formatText,
                 std::optional<int64_t> latency, int64_t maxLatency, int64_t shown) {
    const kov::CodeFormat format = formatOf(formatText, "compare");
    if (rtl.ndim() > 1 || golden.ndim() > 1) throw py::value_error("compare: rtl and golden must be 1-D");
    // Must come before the cast to size_t below, where -1 would become a huge count.
    if (shown < 0) throw py::value_error("compare: shown must be 0 or more");
    // The label carries the argument name, so a bad code reads like "compare: rtl: element 4: ..."
    // and can be told from one in golden.
    const kov::CodeArray rtlCodes = fromPython(rtl, format, "compare: rtl");
    const kov::CodeArray goldenCodes = fromPython(golden, format, "compare: golden");
    kov::CodeComparison found;
    try {
        found = kov::compareCodes(rtlCodes, goldenCodes, latency, maxLatency, static_cast<size_t>(shown));
    } catch (const kov::CodeError& error) {
        throw py::value_error(std::string("compare: ") + error.what());
    }
    py::list mismatches;
    for (const int64_t sample : found.firstMismatches) {
        // A mismatch is numbered by its golden sample, and the rtl code sits `latency` places
        // later: with latency 3, sample 5 pairs golden[5] with rtl[8].
        const auto g = static_cast<size_t>(sample), r = static_cast<size_t>(sample + found.latency);
        // Each entry is (sample, rtl code, golden code, XOR of the two). The XOR travels as
        // base-16 text and is parsed back, so it too can be wider than 64 bits.
        mismatches.append(py::make_tuple(sample, pythonInteger(rtlCodes.decimal(r)),
                                         pythonInteger(goldenCodes.decimal(g)),
                                         py::reinterpret_steal<py::object>(PyLong_FromString(
                                             rtlCodes.xorText(r, goldenCodes, g, 16).c_str(), nullptr, 16))));
    }
    py::dict result;
    result["latency"] = found.latency;
    result["searched"] = found.searched;
    result["compared"] = found.compared;
    result["matches"] = found.matches;
    result["mismatches"] = found.mismatches;
    result["missing"] = found.missing;
    result["extra"] = found.extra;
    result["first_mismatches"] = mismatches;
    return result;
}

// One column of codes of the dump: the step's values in `format`, or None where it has none.
py::object codeColumn(const std::vector<kov::IntermediateStep>& steps, const kov::QuantizerFormat& quantizer,
                      number kov::IntermediateStep::*field, bool skipMiddle) {
    // Codes are produced for the fixed and ufixed modes only; with another mode the whole column
    // is None rather than an array.
    if (quantizer.mode != kov::QuantizerMode::fixed && quantizer.mode != kov::QuantizerMode::ufixed) {
        return py::none();
    }
    kov::CodeArray codes(kov::codeFormatOf(quantizer), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        // With skipMiddle, a middle step's entry is not set from the field and keeps what the
        // CodeArray was constructed with, so readers need the "middle" column to tell those rows
        // apart.
        if (!(skipMiddle && steps[i].middle)) codes.setNumber(i, steps[i].*field);
    }
    return toPython(codes, {static_cast<py::ssize_t>(steps.size())});
}

// Traces once, then turns the list of steps into columns of equal length: row i of each array
// describes the same step.
py::dict dump(const std::vector<double>& b, const std::vector<double>& x, const std::vector<double>& zi,
              const std::string& multiplicand, const std::string& product, const std::string& sum,
              uint32_t workingPrecision, int64_t first, int64_t last) {
    kov::IntermediateFormats formats;
    std::vector<kov::IntermediateStep> steps;
    try {
        formats = {kov::parseQuantizerFormat(multiplicand), kov::parseQuantizerFormat(product),
                   kov::parseQuantizerFormat(sum), workingPrecision};
        steps = kov::traceIntermediates(b, x, zi, formats, first, last);
    } catch (const kov::HostError& error) {
        throw py::value_error(std::string("dump: ") + error.what());
    } catch (const std::invalid_argument& error) {
        throw py::value_error(std::string("dump: ") + error.what());
    }
    const auto count = static_cast<py::ssize_t>(steps.size());
    py::array_t<int64_t> sample(count);
    py::array_t<int32_t> tap(count), mirror(count);
    py::array_t<bool> middle(count);
    using Field = number kov::IntermediateStep::*;
    using Flag = bool kov::IntermediateStep::*;
    const std::pair<const char*, std::pair<Field, Flag>> stepFields[] = {
        {"fold", {&kov::IntermediateStep::fold, &kov::IntermediateStep::foldOverflow}},
        {"multiplicand", {&kov::IntermediateStep::multiplicand, &kov::IntermediateStep::multiplicandOverflow}},
        {"product", {&kov::IntermediateStep::product, &kov::IntermediateStep::productOverflow}},
        {"sum", {&kov::IntermediateStep::sum, &kov::IntermediateStep::sumOverflow}},
    };
    // Runs parallel to stepFields and is indexed by the same f, so both must keep one order. The
    // fold has no format of its own and is coded in the sum format.
    const kov::QuantizerFormat* codeFormats[] = {&formats.sum, &formats.multiplicand, &formats.product, &formats.sum};
    py::dict columns;
    for (py::ssize_t i = 0; i < count; ++i) {
        const kov::IntermediateStep& step = steps[static_cast<size_t>(i)];
        sample.mutable_data()[i] = step.sample;
        tap.mutable_data()[i] = step.tap;
        mirror.mutable_data()[i] = step.mirrorTap;
        middle.mutable_data()[i] = step.middle;
    }
    columns["sample"] = sample;
    columns["tap"] = tap;
    columns["mirror_tap"] = mirror;
    columns["middle"] = middle;
    for (size_t f = 0; f < std::size(stepFields); ++f) {
        const auto& [name, members] = stepFields[f];
        py::array_t<double> values(count);
        py::array_t<bool> flags(count);
        for (py::ssize_t i = 0; i < count; ++i) {
            // The double is for reading; the code column below is computed from the step's own
            // number, not from this converted value.
            values.mutable_data()[i] = (steps[static_cast<size_t>(i)].*members.first).todouble();
            flags.mutable_data()[i] = steps[static_cast<size_t>(i)].*members.second;
        }
        columns[name] = values;
        // f == 0 is the fold, the one column whose middle steps are skipped; moving it within
        // stepFields would need this test changed as well.
        columns[(std::string(name) + "_code").c_str()] = codeColumn(steps, *codeFormats[f], members.first, f == 0);
        columns[(std::string(name) + "_overflow").c_str()] = flags;
    }
    return columns;
}

}  // namespace

void addCodeBindings(py::module_& module) {
    module.def("codes", &codesOfValues, py::arg("values"), py::arg("format"));
    module.def("from_codes", &valuesOfCodes, py::arg("codes"), py::arg("format"));
    // No argument has a default, so callers pass all six. `latency` may be None, which arrives as
    // an empty optional through the pybind11/stl.h conversions.
    module.def("compare", &compare, py::arg("rtl"), py::arg("golden"), py::arg("format"), py::arg("latency"),
               py::arg("max_latency"), py::arg("shown"));
    module.def("dump", &dump, py::arg("b"), py::arg("x"), py::arg("zi"), py::arg("multiplicand"), py::arg("product"),
               py::arg("sum"), py::arg("working_precision"), py::arg("first"), py::arg("last"));
}
