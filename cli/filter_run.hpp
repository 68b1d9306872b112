// Filtering and tracing whole files through the plug-in, block by block.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/array_io.hpp"
#include "runtime/plugin.hpp"
#include "runtime/quantizers.hpp"

namespace brovatil::cli {

// The six quantizers of a call, in the order of the entry point's slots q3 to q8. The first three
// only widen the working precision inside the plug-in; the command applies them itself: the
// coefficient quantizer to the numerator and the input quantizer to the signal before the call,
// the output quantizer to Y after it.
struct QuantizerSet {
    enum Role { coefficient, input, output, multiplicand, product, sum };
    static constexpr int count = 6;
    static constexpr std::array<const char*, count> roleNames = {"coefficient", "input",   "output",
                                                                 "multiplicand", "product", "sum"};

    std::array<std::shared_ptr<kov::FormatQuantizer>, count> quantizers;
    std::string className = "embedded.quantizer";
    // Unless set, the runners install, through the output quantizer's precision-only slot, the
    // working precision at which every step is exact before it is quantized (see
    // kov::exactWorkingPrecision); set, the call runs at the precision the six quantizers give.
    bool asCalled = false;

    // Builds the six from their text forms; a malformed text raises kov::HostError.
    static QuantizerSet fromTexts(const std::array<std::string, count>& texts, std::string className);
    kov::FormatQuantizer& operator[](Role role) const { return *quantizers[role]; }
};

// Rounds every value (both parts of a complex one) through `quantizer`, counting in its
// statistics. The value is quantized at the quantizer's precision (at least 53 bits), then taken
// back as the nearest double.
void quantizeValues(NumericArray& array, kov::FormatQuantizer& quantizer);

// Called after each block with the samples done so far and the total.
using ProgressCallback = std::function<void(int64_t done, int64_t total)>;

struct FilterInput {
    NumericArray numerator;            // L elements, any shape
    NumericArray signal;               // M by N
    std::optional<NumericArray> zi;    // L by N; zeros when absent
    int64_t blockSize = 65536;         // samples per call, at least 1
    int32_t threads = 0;               // threads per call; 0: $BROVATIL_THREADS, else every core
};

// The working precision a run installed, in bits, and whether every step was exact at it.
struct RunPrecision {
    uint32_t bits = 0;
    bool exact = false;
};

struct FilterOutput {
    NumericArray y;   // M by N (1-D when the signal was 1-D)
    NumericArray zf;  // L by N
    RunPrecision precision;
};

struct TraceOutput {
    RunPrecision precision;
    NumericArray y;           // M by N; only channel 0 is filtered
    NumericArray stepCounts;  // M by 1: overflows of the multiplicand, product and sum quantizers per sample
};

// Receives the state history of a trace, the L by M+1 states of channel 0 (column 0 the initial
// state, column j + 1 the state after sample j), as consecutive blocks of columns, in order.
using HistorySink = std::function<void(const NumericArray& columns)>;

// Checks the shapes of a FilterInput, and that the numerator and the signal are not empty; raises
// FileError naming the file (`names` in the order numerator, signal, zi) and saying what was
// expected.
void checkShapes(const FilterInput& input, const std::array<std::string, 3>& names);

// Filters the signal in blocks of input.blockSize samples, the final state of each block being the
// initial state of the next; the result equals that of a single call bit for bit. Host errors
// propagate as kov::HostError; a run whose exact working precision exceeds the supported maximum
// (and is not asCalled) ends with std::runtime_error before the first call.
FilterOutput filterInBlocks(const kov::Plugin& plugin, const QuantizerSet& quantizers, const FilterInput& input,
                            const ProgressCallback& progress = {});

// The same in trace mode: channel 0 only, with its overflow counts per sample, and its state
// history handed to `history` block by block (and dropped when `history` is empty), so that the
// memory a trace takes does not grow with L * M. The blocks are at most traceBlockSize samples.
TraceOutput traceInBlocks(const kov::Plugin& plugin, const QuantizerSet& quantizers, const FilterInput& input,
                          const ProgressCallback& progress = {}, const HistorySink& history = {});

// The samples per call of a trace: the block size asked for, made smaller where a block's history
// (filterLength by samples + 1 states, which the plug-in holds as numbers and returns as doubles)
// would exceed 2^20 states, and at least 1.
int64_t traceBlockSize(int64_t requested, int64_t filterLength);

// Where overflows happened, from a trace's step counts.
struct OverflowLocation {
    int64_t samplesWithOverflow = 0;
    int64_t totalOverflows = 0;
    int64_t firstSample = -1;  // -1 when there was none
    int64_t worstSample = -1;  // the first sample with the largest count
    int64_t worstCount = 0;
};
OverflowLocation locateOverflows(const NumericArray& stepCounts);

// The working precision line of a summary.
std::string precisionLine(const RunPrecision& precision);

// The statistics of the six quantizers as a table, one line per quantizer.
std::string statisticsTable(const QuantizerSet& quantizers);

// "1 sample", "2 samples": a count and its noun, singular or plural.
std::string counted(int64_t count, const std::string& noun);

// The shortest text that reads back as `value`.
std::string shortest(double value);

}  // namespace brovatil::cli
