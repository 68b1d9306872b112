// Fuzz target: whole calls of the brovatil module through kov::Plugin. Every decoded call must end in
// outputs of the right shapes or in a HostError with one of the module's or host's messages, and
// must leave no host array behind; the sanitizers report anything else. A completed call outside
// trace mode is repeated in trace mode, which must agree with it on channel 0 (checkTraceAgrees).
//
// Input layout, read front to back (missing bytes read as 0):
//   call byte: bits 0-2 nOutputs + 1 (-1..6); bits 3-4 input count (0, 1: 9; 2: 8; 3: 10);
//              bit 5 set: ZI gets L rows and X's column count, so that most calls pass the checks.
//   numerator, X, ZI: an array each (see readArray).
//   six quantizer inputs (see readQuantizerInput).
//   the number default precision in force when the call begins (see readStartingPrecision).
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "byte_reader.hpp"
#include "quantizer_checks.hpp"
#include "host/number.hpp"
#include "runtime/array.hpp"
#include "runtime/error.hpp"
#include "runtime/plugin.hpp"
#include "runtime/quantizers.hpp"

namespace {

using fuzzing::ByteReader;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "entry point fuzzer: %s\n", what.c_str());
    std::abort();
}

const kov::Plugin& module() {
    static const kov::Plugin plugin(KOV_PLUGIN_PATH);
    return plugin;
}

// Elements of one decoded array are capped so that a call stays fast even with wide quantizers.
constexpr int64_t maxElements = 48;
constexpr int64_t maxSignalElements = 640;

struct ArrayRequest {
    std::vector<int32_t> dims;
};

// Array byte: bits 0-3 kind (0-11 real double, 12 complex double, 13 complex-marked double without
// imaginary data, 14 a quantizer object, 15 an object array without an object); bits 4-5 the
// dimension count minus 2 (2..5 entries); then one byte per dimension (0..7, the first of X see
// below; a dimension that would take the array past its cap becomes 1), then the values
// (decodeValue), real parts first. A forced shape (ZI of a consistent call) reads no dimensions.
kov::Array readArray(ByteReader& reader, const ArrayRequest* forced, bool isSignal) {
    const uint8_t head = reader.byte();
    const int kind = head & 0x0f;
    const int dimCount = 2 + ((head >> 4) & 3);
    std::vector<int32_t> dims;
    if (forced != nullptr) {
        dims = forced->dims;
    } else {
        const int64_t cap = isSignal ? maxSignalElements : maxElements;
        int64_t elements = 1;
        for (int d = 0; d < dimCount; ++d) {
            const uint8_t size = reader.byte();
            int32_t dim = size % 8;
            // X's row count M: 0..8, or for a byte from 0xc0 up 32 + 8 (byte - 0xc0), 32..536:
            // long enough for the batched kernel (32 samples and more) and for more than one of
            // its blocks of 256.
            if (d == 0 && isSignal) dim = size < 0xc0 ? size % 9 : 32 + 8 * (size - 0xc0);
            if (elements * dim > cap) dim = 1;
            elements *= dim;
            dims.push_back(dim);
        }
    }
    if (kind == 14) {
        const char* names[] = {"embedded.quantizer", "VazeDuvizozi.Quantizer", "unknown.class"};
        return kov::makeQuantizerArray(kov::makeQuantizer("fixed:8:4"), names[reader.byte() % 3]);
    }
    if (kind == 15) return kov::makeEmptyObjectArray("embedded.quantizer");
    int64_t elements = 1;
    for (int32_t dim : dims) elements *= dim;
    std::vector<double> real(static_cast<size_t>(elements));
    std::vector<double> imag;
    for (double& value : real) value = fuzzing::decodeValue(reader);
    if (kind == 12) {
        imag.resize(real.size());
        for (double& value : imag) value = fuzzing::decodeValue(reader);
    }
    return kov::makeDoubleArray(dims, real, imag, kind == 13);
}

const char* const classNames[] = {"VazeDuvizozi.Quantizer", "embedded.quantizer", "quantum.quantizer",
                                  "quantum.cquantizer", "quantum.unitquantizer"};

// A format from bytes: mode, word length (mostly 1..64; a selector of 0xff reads 16 bits), fraction
// length (a signed byte; -128 reads 32 bits), exponent length, rounding and overflow mode. A format
// that the host refuses becomes the mode's default format.
std::shared_ptr<kov::FormatQuantizer> readFormat(ByteReader& reader) {
    kov::QuantizerFormat format =
        kov::defaultQuantizerFormat(static_cast<kov::QuantizerMode>(reader.byte() % 7));
    const uint8_t word = reader.byte();
    const int32_t wordLength = word == 0xff ? static_cast<int32_t>(reader.u16()) : 1 + word % 64;
    const auto fractionByte = static_cast<int8_t>(reader.byte());
    const int32_t fractionLength =
        fractionByte == -128 ? static_cast<int32_t>(reader.u32()) : fractionByte;
    const int32_t exponentLength = 2 + reader.byte() % 31;
    const auto round = static_cast<kov::RoundMode>(reader.byte() % 10);
    const auto overflow = static_cast<kov::OverflowMode>(reader.byte() % 6);
    if (format.mode == kov::QuantizerMode::fixed || format.mode == kov::QuantizerMode::ufixed) {
        format.wordLength = wordLength;
        format.fractionLength = fractionLength;
    } else if (format.mode == kov::QuantizerMode::floating) {
        format.wordLength = exponentLength + 2 + wordLength % 64;
        format.exponentLength = exponentLength;
    }
    if (format.mode != kov::QuantizerMode::none) {
        format.round = round;
        format.overflow = overflow;
    }
    try {
        return std::make_shared<kov::FormatQuantizer>(format);
    } catch (const kov::HostError&) {
        // An overflow mode of the other family, or a word length of 0 from the 16-bit form.
        return std::make_shared<kov::FormatQuantizer>(kov::defaultQuantizerFormat(format.mode));
    }
}

struct QuantizerInputs {
    std::vector<std::shared_ptr<kov::FormatQuantizer>> quantizers;  // each quantizer slot's, in order
    std::vector<kov::Array> arrays;                                  // the six inputs
    std::vector<std::shared_ptr<kov::FormatQuantizer>> bySlot;       // null for a non-quantizer input
};

// Quantizer byte: bits 0-2 kind (0-4 a new format quantizer, 5 the quantizer of an earlier slot,
// 6 a double array, 7 an object array without an object); bits 3-5 class name (0-4 the quantizer
// classes, 5-7 a class that is not a quantizer's).
void readQuantizerInput(ByteReader& reader, QuantizerInputs& inputs) {
    const uint8_t head = reader.byte();
    const int kind = head & 7;
    const int nameIndex = (head >> 3) & 7;
    const std::string className = nameIndex < 5 ? classNames[nameIndex] : "embedded.filter";
    if (kind == 6) {
        const double one[] = {1.0};
        const int32_t dims[] = {1, 1};
        inputs.arrays.push_back(kov::makeDoubleArray(dims, one));
        inputs.bySlot.push_back(nullptr);
        return;
    }
    if (kind == 7) {
        inputs.arrays.push_back(kov::makeEmptyObjectArray(className));
        inputs.bySlot.push_back(nullptr);
        return;
    }
    std::shared_ptr<kov::FormatQuantizer> quantizer;
    if (kind == 5 && !inputs.quantizers.empty()) {
        quantizer = inputs.quantizers[reader.byte() % inputs.quantizers.size()];
    } else {
        quantizer = readFormat(reader);
    }
    inputs.quantizers.push_back(quantizer);
    inputs.arrays.push_back(kov::makeQuantizerArray(quantizer, className));
    inputs.bySlot.push_back(quantizer);
}

// Fresh quantizers of the same formats, shared between slots as the originals are.
QuantizerInputs freshCopies(const QuantizerInputs& original) {
    QuantizerInputs copies;
    for (const auto& quantizer : original.bySlot) {
        std::shared_ptr<kov::FormatQuantizer> copy;
        for (size_t earlier = 0; earlier < copies.bySlot.size(); ++earlier) {
            if (original.bySlot[earlier] == quantizer) copy = copies.bySlot[earlier];
        }
        if (copy == nullptr) copy = std::make_shared<kov::FormatQuantizer>(quantizer->format());
        copies.bySlot.push_back(copy);
        copies.arrays.push_back(kov::makeQuantizerArray(copy));
    }
    return copies;
}

// The numerator array is built before the call installs its working precision, so it takes the
// default precision the previous call left (that is how the entry point is meant to work). Each
// input sets it explicitly, so that its outcome does not depend on the inputs run before it and
// the carried-over precision is itself fuzzed: a byte below 0x80 gives 53 (the host's start value,
// also what a missing byte gives), one above gives 4 * (byte - 0x80) + 2 bits, 2 to 510.
unsigned long readStartingPrecision(ByteReader& reader) {
    const uint8_t selector = reader.byte();
    return selector < 0x80 ? 53 : 4ul * (selector - 0x80u) + 2;
}

// Elements [first, first + count) of both parts of `a` equal elements [second, second + count) of `b`.
bool sameRun(const HostArray* a, size_t first, const HostArray* b, size_t second, size_t count) {
    const std::vector<double> ar = kov::realPart(a), br = kov::realPart(b);
    const std::vector<double> ai = kov::imagPart(a), bi = kov::imagPart(b);
    if (ai.empty() != bi.empty()) return false;
    for (size_t i = 0; i < count; ++i) {
        if (!fuzzing::sameDouble(ar[first + i], br[second + i])) return false;
        if (!ai.empty() && !fuzzing::sameDouble(ai[first + i], bi[second + i])) return false;
    }
    return true;
}


// KOV_FUZZ_VERBOSE=1 prints each call's outcome, to see what a corpus file exercises.
bool verbose() {
    static const bool on = std::getenv("KOV_FUZZ_VERBOSE") != nullptr;
    return on;
}

bool isKnownMessage(std::string_view text) {
    static constexpr std::string_view exact[] = {
        "Incorrect number of inputs.",
        "Too many outputs.",
        "Dimensions of X and ZI must match.",
        "This parameter must be a quantizer.",
        "brovatil: length(zi) must be equal to length(numerator).",
        "brovatil: numerator, X and ZI must be double arrays.",
        "brovatil: trace mode needs at least one channel.",
    };
    for (std::string_view message : exact) {
        if (text == message) return true;
    }
    return text.starts_with("Overflow in quantizer ");
}

std::string dimsText(const std::vector<int32_t>& dims) {
    std::string text;
    for (int32_t d : dims) text += std::to_string(d) + " ";
    return text;
}

void expectDims(const HostArray* array, const std::vector<int32_t>& expected, const char* what) {
    if (array == nullptr) fail(std::string(what) + " is missing");
    if (kov::arrayClass(array) != kov::ArrayClass::doubleArray) fail(std::string(what) + " is not double");
    const std::vector<int32_t> dims = kov::dimensions(array);
    if (dims != expected) {
        fail(std::string(what) + " has dimensions " + dimsText(dims) + "instead of " + dimsText(expected));
    }
}

int64_t columnsAfterFirst(const std::vector<int32_t>& dims) {
    int64_t n = 1;
    for (size_t d = 1; d < dims.size(); ++d) n *= dims[d];
    return n;
}

bool hasImaginary(const HostArray* array) {
    return kov::arrayClass(array) == kov::ArrayClass::doubleArray && !kov::imagPart(array).empty();
}

}  // namespace

// Trace mode runs channel 0 one sample at a time, through the kernel's per-sample path; the channel
// loop runs whole channels. On the same inputs with fresh quantizers of the same formats, the trace
// must give channel 0 the same Y and, as its last history column, the same final state; with one
// channel the quantizers must also have seen the same.
void checkTraceAgrees(const std::vector<const HostArray*>& inputs, const QuantizerInputs& quantizers,
                      const std::vector<kov::Array>& outputs, int32_t M, int32_t N, int32_t S,
                      unsigned long startingPrecision) {
    const QuantizerInputs fresh = freshCopies(quantizers);
    std::vector<const HostArray*> traceInputs(inputs.begin(), inputs.begin() + 3);
    for (const kov::Array& q : fresh.arrays) traceInputs.push_back(q.get());
    std::vector<kov::Array> trace;
    number::setDefaultPrecision(startingPrecision, false);
    try {
        trace = module().call(3, traceInputs);
    } catch (const kov::HostError& error) {
        fail(std::string("trace mode failed where the channel loop did not: ") + error.what());
    }
    if (verbose()) {
        std::fprintf(stderr, "trace:");
        for (double v : kov::realPart(trace[0].get())) std::fprintf(stderr, " %a", v);
        std::fprintf(stderr, "\n");
    }
    if (!sameRun(outputs[0].get(), 0, trace[0].get(), 0, static_cast<size_t>(M))) {
        fail("trace mode gives channel 0 another Y than the channel loop");
    }
    if (!sameRun(outputs[1].get(), 0, trace[1].get(), static_cast<size_t>(S) * static_cast<size_t>(M),
                 static_cast<size_t>(S))) {
        fail("the last history column differs from channel 0's final state");
    }
    if (N == 1) {
        for (size_t slot = 3; slot < 6; ++slot) {
            if (!fuzzing::sameStatistics(*quantizers.bySlot[slot], *fresh.bySlot[slot])) {
                fail("trace mode and the channel loop leave quantizer " + std::to_string(slot) + " with other statistics: " +
                     fuzzing::statisticsText(*fresh.bySlot[slot]) + " against " +
                     fuzzing::statisticsText(*quantizers.bySlot[slot]));
            }
        }
    }
}

// Opens the module before fuzzing starts, so that libFuzzer counts its coverage from the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    module();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader reader(data, size);
    const uint8_t call = reader.byte();
    const int32_t nOutputs = static_cast<int32_t>(call & 7) - 1;
    const int inputSelector = (call >> 3) & 3;
    const int32_t nInputs = inputSelector < 2 ? 9 : inputSelector == 2 ? 8 : 10;
    const bool consistent = (call & 0x20) != 0;

    const int64_t liveBefore = kov::liveArrayCount();
    {
        kov::Array numerator = readArray(reader, nullptr, false);
        kov::Array x = readArray(reader, nullptr, true);
        ArrayRequest stateShape;
        if (consistent && kov::arrayClass(numerator.get()) == kov::ArrayClass::doubleArray &&
            kov::arrayClass(x.get()) == kov::ArrayClass::doubleArray) {
            const std::vector<int32_t> numeratorDims = kov::dimensions(numerator.get());
            stateShape.dims = {static_cast<int32_t>(numeratorDims[0] * columnsAfterFirst(numeratorDims)),
                               static_cast<int32_t>(columnsAfterFirst(kov::dimensions(x.get())))};
        }
        kov::Array zi = readArray(reader, stateShape.dims.empty() ? nullptr : &stateShape, false);
        QuantizerInputs quantizers;
        for (int slot = 0; slot < 6; ++slot) readQuantizerInput(reader, quantizers);
        const unsigned long startingPrecision = readStartingPrecision(reader);

        std::vector<const HostArray*> inputs = {numerator.get(), x.get(), zi.get()};
        for (const kov::Array& q : quantizers.arrays) inputs.push_back(q.get());
        if (nInputs == 8) inputs.pop_back();
        if (nInputs == 10) inputs.push_back(numerator.get());

        if (verbose()) {
            for (const auto& q : quantizers.quantizers) std::fprintf(stderr, "quantizer %s\n", q->text().c_str());
        }
        number::setDefaultPrecision(startingPrecision, false);
        try {
            const std::vector<kov::Array> outputs = module().call(nOutputs, inputs);
            // A completed call: Y has X's dimension list; ZF is S by N, or S by M + 1 in trace mode.
            const std::vector<int32_t> xDims = kov::dimensions(x.get());
            const int32_t M = xDims[0];
            const auto N = static_cast<int32_t>(columnsAfterFirst(xDims));
            const int32_t S = kov::dimensions(zi.get())[0];
            expectDims(outputs[0].get(), xDims, "Y");
            const bool anyComplex = hasImaginary(numerator.get()) || hasImaginary(x.get()) || hasImaginary(zi.get());
            if (kov::isComplexMarked(outputs[0].get()) != anyComplex) fail("Y has the wrong complexity");
            if (nOutputs == 3) {
                expectDims(outputs[1].get(), {S, M + 1}, "the state history");
                expectDims(outputs[2].get(), {M, 1}, "stepCounts");
            } else {
                expectDims(outputs[1].get(), {S, N}, "ZF");
                if (outputs[2] != nullptr) fail("stepCounts stored outside trace mode");
            }
            if (verbose()) {
                std::fprintf(stderr, "completed: Y %s\n", dimsText(xDims).c_str());
                for (const kov::Array* a : {&numerator, &x, &zi}) {
                    for (double v : kov::realPart(a->get())) std::fprintf(stderr, " %g", v);
                    std::fprintf(stderr, " |");
                }
                for (double v : kov::realPart(outputs[0].get())) std::fprintf(stderr, " %a", v);
                std::fprintf(stderr, "\n");
            }
            if (nOutputs != 3 && N >= 1) {
                checkTraceAgrees(inputs, quantizers, outputs, M, N, S, startingPrecision);
            }
        } catch (const kov::HostError& error) {
            if (verbose()) std::fprintf(stderr, "host error: %s\n", error.what());
            if (!isKnownMessage(error.what())) fail(std::string("unexpected message: ") + error.what());
        }
    }
    if (kov::liveArrayCount() != liveBefore) fail("a call left host arrays behind");
    return 0;
}
