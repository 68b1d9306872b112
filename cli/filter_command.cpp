// brovatil filter and brovatil trace: files in, the plug-in in blocks, files and a summary out.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cli/code_commands.hpp"
#include "cli/codes_io.hpp"
#include "cli/commands.hpp"
#include "cli/output_file.hpp"
#include "cli/plugin_locator.hpp"
#include "runtime/error.hpp"

namespace brovatil::cli {
namespace {

// A one-line progress bar on stderr, drawn only when stderr is a terminal.
class ProgressBar {
public:
    // Draws only when the caller wants it and file descriptor 2 is a terminal, so redirected error
    // output holds no control characters from the bar.
    ProgressBar(std::string label, bool wanted) : label_(std::move(label)), enabled_(wanted && isatty(2) == 1) {}
    // Clears the bar on scope exit, also while an exception unwinds, so that the next message
    // starts on an empty line.
    ~ProgressBar() { finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Redraws only when the whole percentage changes: 1000 calls over 10000 samples draw at most
    // 101 times, however small the blocks are. A total of zero counts as 100 percent.
    void update(int64_t done, int64_t total) {
        if (!enabled_) return;
        const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
        if (percent == lastPercent_) return;
        lastPercent_ = percent;
        constexpr int width = 30;
        // Rounds down, so the bar is full at 100 percent and not before: 50 percent fills 15 of
        // the 30 cells, 99 percent fills 29.
        const int filled = percent * width / 100;
        std::fprintf(stderr, "\r%s [%s%s] %3d%%  %lld/%lld samples", label_.c_str(), std::string(filled, '#').c_str(),
                     std::string(width - filled, ' ').c_str(), percent, static_cast<long long>(done),
                     static_cast<long long>(total));
        std::fflush(stderr);
        drawn_ = true;
    }
    void finish() {
        // Returns to the first column and erases to the end of the line. Nothing is sent when no
        // bar is on screen, so a second call, such as the destructor's after an explicit one, has
        // no effect.
        if (drawn_) std::fputs("\r\x1b[K", stderr);
        drawn_ = false;
    }

private:
    std::string label_;
    bool enabled_;
    bool drawn_ = false;
    // Starts at a value that no percentage takes, so that the first update draws even at 0
    // percent.
    int lastPercent_ = -1;
};

// Turns a FileError into a UsageError: an input that cannot be read or decoded is reported as a
// wrong argument, unlike a failed write in Outputs::write.
NumericArray readInput(const std::string& path, const std::string& codes, const std::string& codesOption) {
    try {
        return readValuesOrCodes(path, codes, codesOption);
    } catch (const FileError& error) {
        throw UsageError(error.what());
    }
}

// Builds the quantizers from their option texts. The host library's error for a bad text becomes a
// UsageError here, before any input file is read.
QuantizerSet makeQuantizers(const QuantizerOptions& options) {
    try {
        QuantizerSet set = QuantizerSet::fromTexts(options.texts, options.className);
        set.asCalled = options.asCalled;
        return set;
    } catch (const kov::HostError& error) {
        throw UsageError(error.what());
    }
}

// Output files, each created as a temporary file at once and renamed into place by commitAll.
class Outputs {
public:
    // Returns the index of the output, or -1 when `path` is empty (not requested).
    // `content` outputs are written whole by write(index, content) in a form of their own.
    int add(const std::string& path, const std::string& option, const std::string& codes = {},
            const std::string& codesOption = {}, bool content = false) {
        // The -1 for an output that was not requested is accepted by both write overloads, so the
        // commands can pass indices on without testing them.
        if (path.empty()) return -1;
        namespace fs = std::filesystem;
        std::error_code error;
        // Resolves the part of the path that exists and normalizes the rest, because an output
        // file may not exist yet. If this fails, the comparison below is skipped and creating the
        // file decides whether the path is usable.
        const fs::path normal = fs::weakly_canonical(path, error);
        for (const Entry& entry : entries_) {
            // Two options with one target would each rename their temporary file to the same name,
            // and the later one would replace the earlier.
            if (!error && entry.normal == normal) {
                throw UsageError(option + " and " + entry.option + " name the same file " + path);
            }
        }
        try {
            // The name check concerns the value and code formats; content outputs choose their own
            // form and skip it.
            if (!content) checkOutputName(path, codes, codesOption, option);
            // The temporary file is created now, so an unusable path stops the command before the
            // plug-in runs.
            entries_.push_back(Entry{std::make_unique<PendingFile>(path), option, normal, codes, codesOption});
        } catch (const FileError& failure) {
            throw UsageError(failure.what());
        }
        return static_cast<int>(entries_.size()) - 1;
    }
    // Values, or their codes where the output has a code format; a value without a code is a
    // UsageError, and nothing is committed.
    void write(int index, const NumericArray& array) {
        if (index < 0) return;
        const Entry& entry = entries_[static_cast<size_t>(index)];
        std::string content;
        try {
            // The whole array is encoded before a byte is written, so a value without a code is
            // found while the temporary file is still untouched.
            content = encodeValuesOrCodes(array, entry.file->path(), entry.codes, entry.codesOption);
        } catch (const FileError& error) {
            throw UsageError(error.what());
        }
        // A failed write is no usage error: it propagates as the FileError it is (exit status 1).
        entry.file->write(std::string_view(content));
    }
    // The overload for text that is already in its final form: it is written as it stands, with no
    // encoding step.
    void write(int index, const std::string& content) {
        if (index >= 0) entries_[static_cast<size_t>(index)].file->write(std::string_view(content));
    }
    // For outputs that are streamed rather than written whole. The index must be that of a
    // requested output: -1 converts to a huge size_t and at() throws.
    PendingFile& file(int index) { return *entries_.at(static_cast<size_t>(index)).file; }
    // Must come after the last write. An exception anywhere before this call leaves the outputs
    // without their final names.
    void commitAll() {
        for (Entry& entry : entries_) entry.file->commit();
    }

private:
    struct Entry {
        // Held by pointer so that a reference from file() stays valid when later add calls make
        // the vector grow.
        std::unique_ptr<PendingFile> file;
        std::string option;
        // Used only to detect two options that name one file; messages and writing use the path as
        // given.
        std::filesystem::path normal;
        std::string codes;
        std::string codesOption;
    };
    std::vector<Entry> entries_;
};

struct Prepared {
    QuantizerSet quantizers;
    FilterInput input;
};

// Checks run from cheap to costly: quantizer texts and block size first, then the files, then how
// their shapes fit together. Every fault in the input leaves here as a UsageError.
Prepared prepare(const FilterOptions& options) {
    Prepared prepared{makeQuantizers(options.quantizers), {}};
    if (options.blockSize < 1) throw UsageError("--block-size: expected a positive number of samples");
    prepared.input.numerator = readInput(options.numeratorPath, options.numeratorCodes, "--numerator-codes");
    prepared.input.signal = readInput(options.signalPath, options.signalCodes, "--signal-codes");
    // Without a path zi stays empty, which the block runners replace by a zero state.
    if (!options.ziPath.empty()) prepared.input.zi = readInput(options.ziPath, options.ziCodes, "--zi-codes");
    prepared.input.blockSize = options.blockSize;
    prepared.input.threads = options.threads;
    try {
        // The names go in the order numerator, signal, initial state, which checkShapes relies on
        // for its messages.
        checkShapes(prepared.input, {options.numeratorPath, options.signalPath, options.ziPath});
    } catch (const FileError& error) {
        throw UsageError(error.what());
    }
    return prepared;
}

// The plug-in reads b[0] to b[(L - 1) / 2] only and takes the rest as their negated mirror; a
// numerator that is not antisymmetric would be filtered as a different one without a word.
void noteIgnoredCoefficients(const char* command, const std::string& path, const NumericArray& numerator) {
    const int64_t length = numerator.size();
    int64_t differing = 0, first = -1;
    // Each pair is compared once and the middle coefficient of an odd length is left out: for L =
    // 5 the pairs are (0, 4) and (1, 3), and b[2] is read as it is.
    for (int64_t k = 0; k < length / 2; ++k) {
        const auto low = static_cast<size_t>(k), high = static_cast<size_t>(length - 1 - k);
        // The imaginary part is negated as well, not conjugated. Zeros of either sign match, while
        // a NaN differs from everything and is reported.
        const bool same = numerator.real[high] == -numerator.real[low] &&
                          (!numerator.complex || numerator.imag[high] == -numerator.imag[low]);
        if (!same) {
            ++differing;
            if (first < 0) first = k;
        }
    }
    if (differing == 0) return;
    std::fprintf(stderr,
                 "brovatil %s: note: %s is not antisymmetric: b[%lld] is not -b[%lld]%s; only b[0] to b[%lld] are "
                 "read, the rest is taken as their negated mirror\n",
                 command, path.c_str(), static_cast<long long>(length - 1 - first), static_cast<long long>(first),
                 differing > 1 ? (" (and " + counted(differing - 1, "more pair") + ")").c_str() : "",
                 static_cast<long long>((length - 1) / 2));
}

// `blockSize`: the samples per call the run used.
void printHeader(const char* command, const FilterInput& input, int64_t blockSize, const std::string& pluginPath) {
    const int64_t samples = input.signal.rows;
    // Rounds up: 10 samples in blocks of 4 take 3 calls. An empty signal counts as one call
    // because the block runners make one even then.
    const int64_t blocks = samples == 0 ? 1 : (samples + blockSize - 1) / blockSize;
    std::printf("brovatil %s: %s, %s, %s, %s (blocks of up to %s), plug-in %s\n", command,
                counted(input.numerator.size(), "coefficient").c_str(), counted(samples, "sample").c_str(),
                counted(input.signal.columns, "channel").c_str(), counted(blocks, "call").c_str(),
                counted(blockSize, "sample").c_str(), pluginPath.c_str());
}

// Whether the state history is complex, known before the first block: the history file's header,
// written first, says it. The state is complex as soon as one of the inputs is.
bool historyIsComplex(const FilterInput& input) {
    // Quantizing does not change these flags, so the unquantized inputs already give the right
    // answer.
    return input.numerator.complex || input.signal.complex || (input.zi && input.zi->complex);
}

}  // namespace

// Everything that can be rejected early comes before the plug-in is loaded: inputs, output names
// and the coefficient file's text. Results go to temporary files and are committed together, and
// the summary is printed last.
int runFilterCommand(const FilterOptions& options) {
    Prepared prepared = prepare(options);
    if (!options.quiet) noteIgnoredCoefficients("filter", options.numeratorPath, prepared.input.numerator);
    Outputs outputs;
    const int yOutput = outputs.add(options.yPath, "-o", options.yCodes, "--output-codes");
    const int zfOutput = outputs.add(options.zfPath, "--zf", options.zfCodes, "--zf-codes");
    const int coefficientsOutput = outputs.add(options.coefficientsPath, "--write-coefficients", {}, {}, true);
    // Made before the run, so that a coefficient format without codes stops it early.
    const std::string coefficients =
        coefficientsOutput < 0 ? std::string() : coefficientFile(prepared.input, prepared.quantizers, options.coefficientsPath);

    const std::string pluginPath = locatePlugin(options.plugin);
    const kov::Plugin plugin(pluginPath);
    FilterOutput result;
    {
        // The inner scope ends the bar's life before the results are written, so the line is
        // cleared before anything else is printed.
        ProgressBar bar("brovatil filter", !options.quiet);
        result = filterInBlocks(plugin, prepared.quantizers, prepared.input,
                                [&bar](int64_t done, int64_t total) { bar.update(done, total); });
    }
    outputs.write(yOutput, result.y);
    outputs.write(zfOutput, result.zf);
    outputs.write(coefficientsOutput, coefficients);
    outputs.commitAll();
    if (!options.quiet) {
        printHeader("filter", prepared.input, prepared.input.blockSize, pluginPath);
        std::fputs(precisionLine(result.precision).c_str(), stdout);
        // The block runners used these same quantizer objects, so their statistics now cover the
        // whole run.
        std::fputs(statisticsTable(prepared.quantizers).c_str(), stdout);
    }
    return 0;
}

// Follows the same order as runFilterCommand, with the state history streamed to its file during
// the run and the intermediates dump computed after it.
int runTraceCommand(const FilterOptions& options) {
    Prepared prepared = prepare(options);
    if (!options.quiet) noteIgnoredCoefficients("trace", options.numeratorPath, prepared.input.numerator);
    // Empty means that no dump was requested. The range is parsed against the signal's length
    // before any output file is created.
    std::optional<SampleRange> dumpRange;
    if (!options.dumpPath.empty()) {
        checkDumpInput(prepared.input);
        dumpRange = parseSampleRange(options.dumpSamples, prepared.input.signal.rows);
    }
    Outputs outputs;
    const int yOutput = outputs.add(options.yPath, "-o", options.yCodes, "--output-codes");
    const int historyOutput = outputs.add(options.historyPath, "--history");
    const int countsOutput = outputs.add(options.countsPath, "--counts");
    const int coefficientsOutput = outputs.add(options.coefficientsPath, "--write-coefficients", {}, {}, true);
    // Made before the run, so that a coefficient format without codes stops it early.
    const std::string coefficients =
        coefficientsOutput < 0 ? std::string() : coefficientFile(prepared.input, prepared.quantizers, options.coefficientsPath);
    const int dumpOutput = outputs.add(options.dumpPath, "--dump", {}, {}, true);

    const std::string pluginPath = locatePlugin(options.plugin);
    const kov::Plugin plugin(pluginPath);
    const FilterInput& input = prepared.input;
    // Declared before the sink because the sink's lambda refers to it; both must outlive the call
    // of traceInBlocks.
    std::optional<ColumnStreamWriter> historyFile;
    HistorySink history;
    if (historyOutput >= 0) {
        // There is one column more than samples: the initial state, then the state after each
        // sample. The header needs this count and the complex flag before the first block exists.
        historyFile.emplace(outputs.file(historyOutput), input.numerator.size(), input.signal.rows + 1,
                            historyIsComplex(input));
        // Passes each block's columns straight to the file. Without --history the sink stays empty
        // and traceInBlocks skips this step.
        history = [&historyFile](const NumericArray& columns) { historyFile->append(columns); };
    }
    TraceOutput result;
    {
        ProgressBar bar("brovatil trace", !options.quiet);
        result = traceInBlocks(
            plugin, prepared.quantizers, input, [&bar](int64_t done, int64_t total) { bar.update(done, total); },
            history);
    }
    // The header has already promised this number of columns, so a different count ends the run
    // before commitAll could put the file in place.
    if (historyFile && historyFile->columnsWritten() != input.signal.rows + 1) {
        throw std::runtime_error("the plug-in returned a state history of " +
                                 counted(historyFile->columnsWritten(), "column") + "; expected " +
                                 std::to_string(input.signal.rows + 1));
    }
    outputs.write(yOutput, result.y);
    outputs.write(countsOutput, result.stepCounts);
    outputs.write(coefficientsOutput, coefficients);
    if (dumpRange) {
        // Made after the run because it needs the working precision that the run settled on.
        outputs.write(dumpOutput,
                      intermediatesCsv(prepared.input, prepared.quantizers, *dumpRange, result.precision.bits));
    }
    outputs.commitAll();
    if (!options.quiet) {
        // The trace runner may shorten the requested blocks to limit the history's size, so the
        // same function is asked again to report the size used.
        printHeader("trace", input, traceBlockSize(input.blockSize, input.numerator.size()), pluginPath);
        const int64_t channels = input.signal.columns;
        // Two channels leave one zero column and need the singular; with one channel there is
        // nothing to tell.
        if (channels == 2) {
            std::printf("trace mode filters channel 0 only: column 1 of Y is zero\n");
        } else if (channels > 2) {
            std::printf("trace mode filters channel 0 only: columns 1 to %lld of Y are zero\n",
                        static_cast<long long>(channels - 1));
        }
        std::fputs(precisionLine(result.precision).c_str(), stdout);
        std::fputs(statisticsTable(prepared.quantizers).c_str(), stdout);
        // Turns the counts per sample into the totals and positions printed below; sample numbers
        // start at 0.
        const OverflowLocation where = locateOverflows(result.stepCounts);
        const std::string samples = counted(input.signal.rows, "sample");
        if (where.samplesWithOverflow == 0) {
            std::printf("overflows in the multiplicand, product and sum quantizers: none in %s\n", samples.c_str());
        } else {
            std::printf("overflows in the multiplicand, product and sum quantizers: %lld in %lld of %s; "
                        "first at sample %lld; worst sample %lld (%s)\n",
                        static_cast<long long>(where.totalOverflows),
                        static_cast<long long>(where.samplesWithOverflow), samples.c_str(),
                        static_cast<long long>(where.firstSample), static_cast<long long>(where.worstSample),
                        counted(where.worstCount, "overflow").c_str());
        }
    }
    return 0;
}

}  // namespace brovatil::cli
