// Fuzz target: the quantizer text parser, and the quantizers it builds.
//
// Input: a quantizer text up to the first newline (the whole input when there is none), then values
// (decodeValue, at most 16). The text must parse or be refused with a HostError that quotes it. A
// parsed format must print back to a text that parses to the same format. Each value is quantized
// on a double-mode number and on a multiple-precision number wide enough for every value of the
// format: the double result must be the multiple-precision result rounded to the nearest double
// (the same value whenever that is a double), with the same statistics, and an overflow in error
// mode must raise the same message on both and leave both numbers unchanged. A quantizer that takes
// batches must give the values as one batch the same results and statistics.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "byte_reader.hpp"
#include "quantizer_checks.hpp"
#include "runtime/error.hpp"
#include "runtime/printable_text.hpp"
#include "runtime/quantizers.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "quantizer format fuzzer: %s\n", what.c_str());
    std::abort();
}

constexpr int maxValues = 64;

void compareStatistics(const kov::FormatQuantizer& a, const kov::FormatQuantizer& b, const std::string& where) {
    if (!fuzzing::sameStatistics(a, b)) {
        fail(where + ": the statistics differ: " + fuzzing::statisticsText(a) + " against " +
             fuzzing::statisticsText(b));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string_view text = input.substr(0, newline);

    kov::QuantizerFormat format;
    try {
        format = kov::parseQuantizerFormat(text);
    } catch (const kov::HostError& error) {
        // Control bytes (a NUL among them) are quoted escaped, so that the whole text is shown.
        const std::string prefix = "Invalid quantizer \"" + kov::printableText(text);
        if (!std::string_view(error.what()).starts_with(prefix)) {
            fail(std::string("refusal does not quote the text: ") + error.what());
        }
        return 0;
    }
    const std::string printed = kov::quantizerFormatText(format);
    if (kov::parseQuantizerFormat(printed) != format) fail("\"" + printed + "\" parses to another format");
    if (kov::quantizerFormatText(kov::parseQuantizerFormat(printed)) != printed) {
        fail("\"" + printed + "\" does not print back to itself");
    }

    kov::FormatQuantizer inDouble(format);
    kov::FormatQuantizer inMultiple(format);
    if (inDouble.text() != printed) fail("the quantizer prints as \"" + inDouble.text() + "\"");
    // Wide enough to hold every value of the format, and every double, exactly.
    const unsigned long wide = std::max<unsigned long>(inMultiple.precision, 53);

    if (newline == std::string_view::npos) return 0;
    fuzzing::ByteReader reader(data + newline + 1, size - newline - 1);
    std::vector<double> inputs, results;
    for (int i = 0; i < maxValues && !reader.exhausted(); ++i) {
        const double x = fuzzing::decodeValue(reader);
        inputs.push_back(x);
        const std::string where = printed + " on " + fuzzing::hexText(x);
        number d(x, 53, false);
        number m(x, wide, true);
        std::string doubleError, multipleError;
        try {
            inDouble.quantize(&d);
        } catch (const kov::HostError& error) {
            doubleError = error.what();
        }
        try {
            inMultiple.quantize(&m);
        } catch (const kov::HostError& error) {
            multipleError = error.what();
        }
        if (doubleError != multipleError) {
            fail(where + ": double mode raised \"" + doubleError + "\", multiple-precision mode \"" +
                 multipleError + "\"");
        }
        compareStatistics(inDouble, inMultiple, where + ", double against multiple-precision mode");
        if (d.isMultiplePrecision() || d.precision() != 53 || !m.isMultiplePrecision() || m.precision() != wide) {
            fail(where + ": quantize changed a number's mode or precision");
        }
        if (!doubleError.empty()) {
            if (!fuzzing::sameDouble(d.todouble(), x) || !fuzzing::sameDouble(m.todouble(), x)) {
                fail(where + ": an overflow error changed the number");
            }
            continue;
        }
        if (!fuzzing::sameDouble(d.todouble(), m.todouble())) {
            fail(where + ": double mode gives " + fuzzing::hexText(d.todouble()) + ", multiple-precision mode " +
                 fuzzing::hexText(m.todouble()));
        }
        results.push_back(d.doubleValue());
    }

    // A quantizer that takes batches must give a batch what it gives the values one by one.
    kov::FormatQuantizer inBatch(format);
    if (!inBatch.quantizesBatches()) return 0;
    std::vector<double> batch = inputs;
    inBatch.quantizeBatch(batch.data(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        if (std::bit_cast<uint64_t>(batch[i]) != std::bit_cast<uint64_t>(results[i])) {
            fail(printed + " on " + fuzzing::hexText(inputs[i]) + " (value " + std::to_string(i) + " of a batch of " +
                 std::to_string(batch.size()) + "): the batch gives " + fuzzing::hexText(batch[i]) + ", one by one " +
                 fuzzing::hexText(results[i]));
        }
    }
    compareStatistics(inBatch, inDouble, printed + " in a batch of " + std::to_string(batch.size()));
    return 0;
}
