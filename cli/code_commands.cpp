// brovatil compare, the trace dump of every intermediate, and the coefficient export.
#include "cli/code_commands.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>

#include "cli/codes_io.hpp"
#include "cli/commands.hpp"
#include "runtime/error.hpp"
#include "runtime/intermediates.hpp"

namespace brovatil::cli {
namespace {

// Does three jobs on stored integer codes: it compares an RTL recording with a reference, dumps
// the filter's intermediates as CSV text, and renders quantized coefficients as file content. The
// compare path checks its options, reads both files into one-channel matrices of a single format,
// lets kov::compareCodes align and count, and prints the outcome. The dump and the export work on
// copies of the numerator and signal and build fresh quantizers from the given formats, so the
// caller's objects stay as they were. A SampleRange has to be resolved by parseSampleRange before
// intermediatesCsv gets it, since the dump passes the bounds on unchecked.
std::optional<int64_t> wholeNumber(std::string_view text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end check turns down "12x" and
    // "1:2". It takes a leading minus but neither a plus sign nor spaces, and an overflow or an
    // empty text sets the error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// ---- compare ----------------------------------------------------------------------------------

enum class GoldenForm { codes, values };

// Works on its own copy of the view, so trimming leaves the caller's field alone. Blank fields
// count as no integer, as do "2.0" and "1e3".
bool isIntegerField(std::string_view field) {
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
    // The '\r' goes too, because lines are split at '\n' and the last field of a CRLF line still
    // carries it.
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t' || field.back() == '\r')) {
        field.remove_suffix(1);
    }
    // Drops one sign at most: "-5" passes, while "+-5" leaves "-5" for the digit test and fails,
    // as does a lone "-".
    if (!field.empty() && (field.front() == '-' || field.front() == '+')) field.remove_prefix(1);
    return !field.empty() && std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Binary mode keeps the bytes of a .npy intact on platforms that translate line ends in text mode.
std::string fileContent(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UsageError(path + ": cannot open");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// What an auto GOLDEN holds: a .npy by its dtype, a .csv by whether every field is an integer, hex
// and binary text always codes.
GoldenForm goldenFormOf(const std::string& path) {
    const std::optional<CodeFileKind> kind = codeFileKindOfPath(path);
    if (kind == CodeFileKind::npy) {
        const std::string content = fileContent(path);
        try {
            const NpyContent npy = splitNpy(content, path);
            // The second character of a dtype text is its kind: "<i4" and "|u1" mean codes, "<f8"
            // means values. The size test comes first so that a shorter text is never indexed.
            return npy.descr.size() > 1 && (npy.descr[1] == 'i' || npy.descr[1] == 'u') ? GoldenForm::codes
                                                                                       : GoldenForm::values;
        } catch (const FileError& error) {
            throw UsageError(error.what());
        }
    }
    if (kind == CodeFileKind::csv) {
        const std::string content = fileContent(path);
        size_t start = 0;
        // The last line may lack its newline: end then becomes the content size, start moves past
        // it and the loop stops.
        while (start < content.size()) {
            size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            const std::string_view line = std::string_view(content).substr(start, end - start);
            start = end + 1;
            const size_t first = line.find_first_not_of(" \t\r");
            // Blank lines and '#' lines say nothing about the kind of data, so they are passed
            // over before the fields are looked at.
            if (first == std::string_view::npos || line[first] == '#') continue;
            size_t fieldStart = 0;
            while (true) {
                const size_t comma = line.find(',', fieldStart);
                if (!isIntegerField(line.substr(fieldStart, comma == std::string_view::npos ? std::string_view::npos
                                                                                           : comma - fieldStart))) {
                    // One field that is no integer settles it for the whole file: "1,2,0.5" makes
                    // GOLDEN values, which are converted to codes later.
                    return GoldenForm::values;
                }
                if (comma == std::string_view::npos) break;
                fieldStart = comma + 1;
            }
        }
        // Reached when no field spoke against integers, which includes a file with no data lines.
        // Whole-numbered values such as "1,0,-1" also end up here, so such a file needs --golden
        // values if it does not hold codes.
        return GoldenForm::codes;
    }
    return GoldenForm::codes;
}

CodeMatrix oneChannel(CodeMatrix matrix, const std::string& path) {
    // A matrix without rows passes whatever its column count, so an empty file reaches the
    // comparison as zero samples instead of failing here.
    if (matrix.columns != 1 && matrix.rows > 0) {
        throw UsageError(path + ": " + std::to_string(matrix.columns) +
                         " columns; compare takes one channel per file (one column or a 1-D array)");
    }
    return matrix;
}

// Shows one code both ways, as its hex bit pattern and as its decimal integer, because a negative
// code is hard to recognize from its pattern alone.
std::string codeText(const kov::CodeArray& codes, size_t index) {
    return "0x" + codes.patternText(index, 16) + " (" + codes.decimal(index) + ")";
}

// ---- dump -------------------------------------------------------------------------------------

std::optional<kov::CodeFormat> codesOf(const kov::QuantizerFormat& format) {
    // Only the fixed and ufixed modes have integer codes. The empty result leaves the code columns
    // of the dump blank and makes coefficientFile refuse the export.
    if (format.mode != kov::QuantizerMode::fixed && format.mode != kov::QuantizerMode::ufixed) return std::nullopt;
    return kov::codeFormatOf(format);
}

// Appends three cells, each led by a comma: value, code and overflow flag. The code cell stays
// empty when the format has no codes or hasCode is false, yet its comma is still written, so the
// columns keep their places under the header.
void appendStep(std::string& out, const number& value, const std::optional<kov::CodeFormat>& codes, bool overflow,
                bool hasCode) {
    out += ',';
    out += shortest(value.todouble());
    out += ',';
    if (codes && hasCode) {
        // A one-element array does the conversion, so the code printed follows the same rules as
        // codes kept in files.
        kov::CodeArray code(*codes, 1);
        code.setNumber(0, value);
        out += code.decimal(0);
    }
    out += overflow ? ",1" : ",0";
}

// Takes the first `rows` elements, which are channel 0 because columns are stored one after the
// other. The array must hold at least that many, as the range is not checked here.
std::vector<double> columnZero(const NumericArray& array, int64_t rows) {
    return std::vector<double>(array.real.begin(), array.real.begin() + rows);
}

}  // namespace

int runCompareCommand(const CompareOptions& options) {
    kov::CodeFormat format;
    std::optional<int64_t> latency;
    CodeMatrix rtl, golden;
    GoldenForm goldenForm = GoldenForm::codes;
    try {
        format = codeFormatOption(options.codes, "--codes");
        // latency stays empty for "auto", and that is how compareCodes is told to search up to
        // maxLatency. A number, "0" included, fixes the lag.
        if (options.latency != "auto") {
            latency = wholeNumber(options.latency);
            if (!latency || *latency < 0) {
                throw UsageError("--latency: expected a whole number of samples (0 or more) or auto, got '" +
                                 options.latency + "'");
            }
        }
        if (options.maxLatency < 0) throw UsageError("--max-latency: expected 0 or more samples");
        // Has to come before the cast to size_t further down, where -1 would turn into a huge
        // count.
        if (options.shown < 0) throw UsageError("--show: expected 0 or more mismatches");
        rtl = oneChannel(readCodes(options.rtlPath, format), options.rtlPath);
        // An explicit choice skips looking into the file. Anything other than "values" or "codes"
        // is handled as auto, which the option's own check limits to the word auto.
        goldenForm = options.golden == "values" ? GoldenForm::values
                     : options.golden == "codes" ? GoldenForm::codes
                                                 : goldenFormOf(options.goldenPath);
        // Values are turned into codes of the same format before comparing, so both sides are
        // matched as integers and no tolerance is involved.
        golden = goldenForm == GoldenForm::codes
                     ? readCodes(options.goldenPath, format)
                     : codesOfValues(readArray(options.goldenPath), format, options.goldenPath);
        golden = oneChannel(std::move(golden), options.goldenPath);
    } catch (const FileError& error) {
        // The readers report by FileError; turning it into UsageError gives bad files the same
        // ending as bad options.
        throw UsageError(error.what());
    }
    const kov::CodeComparison found = kov::compareCodes(rtl.codes, golden.codes, latency, options.maxLatency,
                                                        static_cast<size_t>(options.shown));

    std::printf("brovatil compare: %s (%lld codes) against %s (%lld %s), codes of %s\n", options.rtlPath.c_str(),
                static_cast<long long>(rtl.codes.size()), options.goldenPath.c_str(),
                static_cast<long long>(golden.codes.size()), goldenForm == GoldenForm::codes ? "codes" : "values",
                format.text().c_str());
    if (found.searched) {
        std::printf("latency %lld samples (the lag in 0..%lld with the most matches)\n",
                    static_cast<long long>(found.latency), static_cast<long long>(found.maxLatency));
    } else {
        std::printf("latency %lld samples\n", static_cast<long long>(found.latency));
    }
    // The total is the golden count. RTL samples past its end are reported on a line of their own.
    std::printf("%lld of %lld samples match, %lld differ", static_cast<long long>(found.matches),
                static_cast<long long>(golden.codes.size()), static_cast<long long>(found.mismatches));
    if (found.missing > 0) {
        std::printf(", %lld have no RTL sample (the RTL output ends first)", static_cast<long long>(found.missing));
    }
    std::printf("\n");
    if (found.extra > 0) {
        std::printf("%lld RTL samples after the last golden sample were not compared\n",
                    static_cast<long long>(found.extra));
    }
    if (!found.firstMismatches.empty()) {
        std::printf("first mismatches (sample = golden index; the RTL index is sample + latency):\n");
        for (const int64_t sample : found.firstMismatches) {
            // Mismatches are kept as golden indices, so the RTL side needs the lag added: with
            // latency 3, golden sample 10 is set against RTL sample 13.
            const auto g = static_cast<size_t>(sample), r = static_cast<size_t>(sample + found.latency);
            std::printf("  sample %lld: rtl %s, golden %s, xor 0x%s\n", static_cast<long long>(sample),
                        codeText(rtl.codes, r).c_str(), codeText(golden.codes, g).c_str(),
                        rtl.codes.xorText(r, golden.codes, g, 16).c_str());
        }
    }
    // The process result: 0 when all match, 1 when not. Bad input leaves by exception before this
    // point.
    return found.allMatch() ? 0 : 1;
}

SampleRange parseSampleRange(const std::string& text, int64_t samples) {
    const size_t colon = text.find(':');
    // Builds the error without throwing it, so each check reads `throw fail()` and all of them
    // give the same message with the allowed range.
    const auto fail = [&]() -> UsageError {
        return UsageError("--samples: '" + text + "' is not a range A:B within the " + std::to_string(samples) +
                          " samples of the signal (A included, B excluded; A or B may be left out)");
    };
    if (colon == std::string::npos) throw fail();
    const std::string_view first = std::string_view(text).substr(0, colon);
    // Only the first colon splits, so "1:2:3" leaves "2:3" as the end, which wholeNumber refuses.
    const std::string_view last = std::string_view(text).substr(colon + 1);
    // Starting from the full signal is what makes open ends work: for 100 samples, ":10" gives [0,
    // 10), "5:" gives [5, 100) and ":" gives everything.
    SampleRange range{0, samples};
    if (!first.empty()) {
        const auto value = wholeNumber(first);
        if (!value) throw fail();
        range.first = *value;
    }
    if (!last.empty()) {
        const auto value = wholeNumber(last);
        if (!value) throw fail();
        range.last = *value;
    }
    // Together the three tests keep both bounds within 0..samples. "7:7" is accepted as an empty
    // range; negative bounds are refused, not counted from the end as Python would.
    if (range.first < 0 || range.last > samples || range.first > range.last) throw fail();
    return range;
}

void checkDumpInput(const FilterInput& input) {
    if (input.numerator.complex || input.signal.complex || (input.zi && input.zi->complex)) {
        throw UsageError("--dump: the dump covers real filters (real numerator, signal and initial state) only");
    }
    // columnZero reads a full column of the signal, so at least one has to exist.
    if (input.signal.columns < 1) throw UsageError("--dump: the signal has no channel to dump");
}

std::string intermediatesCsv(const FilterInput& input, const QuantizerSet& quantizers, const SampleRange& range,
                             uint32_t workingPrecision) {
    checkDumpInput(input);
    // The command quantizes the numerator and the signal before the call; copies of those
    // quantizers do the same here.
    NumericArray numerator = input.numerator;
    kov::FormatQuantizer coefficient(quantizers[QuantizerSet::coefficient].format());
    quantizeValues(numerator, coefficient);
    const int64_t length = numerator.size();
    const int64_t samples = input.signal.rows;
    NumericArray signal;
    signal.rows = samples;
    signal.columns = 1;
    signal.real = columnZero(input.signal, samples);
    kov::FormatQuantizer inputQuantizer(quantizers[QuantizerSet::input].format());
    quantizeValues(signal, inputQuantizer);
    // A missing initial state means all zeros, one per coefficient.
    const std::vector<double> zi = input.zi ? columnZero(*input.zi, length) : std::vector<double>(length, 0.0);

    kov::IntermediateFormats formats{quantizers[QuantizerSet::multiplicand].format(),
                                     quantizers[QuantizerSet::product].format(),
                                     quantizers[QuantizerSet::sum].format(), workingPrecision};
    const std::vector<kov::IntermediateStep> steps =
        kov::traceIntermediates(numerator.real, signal.real, zi, formats, range.first, range.last);

    // Formats without codes give empty entries here. The fold has no format of its own in this
    // table: its code is shown in the sum's format.
    const std::optional<kov::CodeFormat> multiplicandCodes = codesOf(formats.multiplicand);
    const std::optional<kov::CodeFormat> productCodes = codesOf(formats.product);
    const std::optional<kov::CodeFormat> sumCodes = codesOf(formats.sum);
    std::string out =
        "sample,tap,mirror_tap,fold,fold_code,fold_overflow,multiplicand,multiplicand_code,multiplicand_overflow,"
        "product,product_code,product_overflow,sum,sum_code,sum_overflow\n";
    for (const kov::IntermediateStep& step : steps) {
        out += std::to_string(step.sample) + "," + std::to_string(step.tap) + "," + std::to_string(step.mirrorTap);
        // The middle tap has no fold: its column holds the state element, which has no code.
        appendStep(out, step.fold, sumCodes, step.foldOverflow, !step.middle);
        appendStep(out, step.multiplicand, multiplicandCodes, step.multiplicandOverflow, true);
        appendStep(out, step.product, productCodes, step.productOverflow, true);
        appendStep(out, step.sum, sumCodes, step.sumOverflow, true);
        out += '\n';
    }
    return out;
}

std::string coefficientFile(const FilterInput& input, const QuantizerSet& quantizers, const std::string& path) {
    const kov::QuantizerFormat& format = quantizers[QuantizerSet::coefficient].format();
    NumericArray numerator = input.numerator;
    // Flattened to one column, because formatCodes writes ROM images, C arrays and hex or binary
    // text only from a single column. A row vector of 8 taps thus becomes 8 by 1.
    numerator.rows = numerator.size();
    numerator.columns = 1;
    numerator.oneDimensional = true;
    try {
        // Raised as FileError although nothing is read, so that every failure in this block leaves
        // through the one conversion below.
        if (numerator.complex) throw FileError(path + ": the coefficients are complex; ROM images hold real codes");
        const std::optional<kov::CodeFormat> codes = codesOf(format);
        if (!codes) {
            throw FileError(path + ": the coefficient quantizer " + kov::quantizerFormatText(format) +
                            " stores no integer codes; give --coefficient a fixed or ufixed format");
        }
        kov::FormatQuantizer coefficient(format);
        // Quantizing comes before the conversion to codes, so what is stored are the coefficients
        // the filter computes with, not the raw ones.
        quantizeValues(numerator, coefficient);
        const std::optional<CodeFileKind> kind = codeFileKindOfPath(path);
        if (!kind) {
            throw FileError(path + ": coefficients are written to .coe, .mif, .c, .h, .hex, .mem, .bin, .csv or "
                                   ".npy files");
        }
        return formatCodes(codesOfValues(numerator, *codes, path), *kind, path);
    } catch (const FileError& error) {
        throw UsageError(error.what());
    }
}

}  // namespace brovatil::cli
