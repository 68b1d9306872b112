// Filtering and tracing whole files through the plug-in, block by block.
#include "cli/filter_run.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "runtime/error.hpp"
#include "runtime/exact_precision.hpp"

namespace brovatil::cli {
namespace {

std::string shapeText(int64_t rows, int64_t columns) {
    return std::to_string(rows) + " by " + std::to_string(columns);
}

// The count must fit in 32 bits, because the host's array dimensions are int32_t.
int32_t narrow(int64_t count) { return static_cast<int32_t>(count); }

// The shape comes from the arguments and not from the array's own rows and columns; rows * columns
// must equal the number of stored values. Data is in column order.
kov::Array toHostMatrix(const NumericArray& array, int64_t rows, int64_t columns) {
    return kov::makeDoubleMatrix(narrow(rows), narrow(columns), array.real, array.imag);
}

// Folds the dimensions after the first into the columns, so 4 by 3 by 2 becomes 4 by 6. Whether
// the result is complex is judged by its having imaginary data, so an empty array counts as real.
NumericArray fromHostArray(const HostArray* array) {
    const std::vector<int32_t> dims = kov::dimensions(array);
    NumericArray result;
    result.rows = dims.empty() ? 0 : dims[0];
    result.columns = 1;
    for (size_t i = 1; i < dims.size(); ++i) result.columns *= dims[i];
    result.real = kov::realPart(array);
    result.imag = kov::imagPart(array);
    result.complex = !result.imag.empty();
    return result;
}

// An output of the plug-in, checked against the shape it must have, so that a faulty plug-in ends
// the run with a message instead of a read past the end of its array.
NumericArray takeOutput(const kov::Array& array, int64_t rows, int64_t columns, const std::string& what) {
    if (!array) throw std::runtime_error("the plug-in returned no " + what);
    NumericArray result = fromHostArray(array.get());
    // Compares the number of elements, not the dimensions, and then sets the expected shape: a
    // vector returned as a row is accepted where a column is asked for.
    const auto expected = static_cast<size_t>(rows * columns);
    if (result.real.size() != expected || (result.complex && result.imag.size() != expected)) {
        throw std::runtime_error("the plug-in returned " + what + " of " + std::to_string(result.real.size()) +
                                 " elements; expected " + shapeText(rows, columns));
    }
    result.rows = rows;
    result.columns = columns;
    return result;
}

// Rows [first, first + count) of every column of `array`.
NumericArray rowBlock(const NumericArray& array, int64_t first, int64_t count) {
    NumericArray block;
    block.rows = count;
    block.columns = array.columns;
    block.complex = array.complex;
    block.real.reserve(static_cast<size_t>(count * array.columns));
    if (array.complex) block.imag.reserve(block.real.capacity());
    for (int64_t c = 0; c < array.columns; ++c) {
        // Columns lie one after another, so a row range is one run of elements per column. With 5
        // rows and 2 columns, rows 2 and 3 are elements 2, 3 and 7, 8.
        const auto begin = static_cast<ptrdiff_t>(c * array.rows + first);
        const auto end = begin + static_cast<ptrdiff_t>(count);
        block.real.insert(block.real.end(), array.real.begin() + begin, array.real.begin() + end);
        if (array.complex) block.imag.insert(block.imag.end(), array.imag.begin() + begin, array.imag.begin() + end);
    }
    return block;
}

// Makes `target` complex (zero imaginary parts) so that complex blocks can be stored into it.
void makeComplex(NumericArray& target) {
    if (!target.complex) {
        target.complex = true;
        // The values stored so far were real, so zero imaginary parts leave them unchanged.
        target.imag.assign(target.real.size(), 0.0);
    }
}

// Stores `block` (count rows, target.columns columns) at rows [first, first + count) of `target`.
void storeRowBlock(NumericArray& target, const NumericArray& block, int64_t first) {
    // Must precede the loop, which writes to target.imag as soon as the target is complex.
    if (block.complex) makeComplex(target);
    const int64_t count = block.rows;
    for (int64_t c = 0; c < target.columns; ++c) {
        for (int64_t r = 0; r < count; ++r) {
            // The block's columns are count apart, the target's target.rows apart. With 5 target
            // rows, count 2 and first 2, the start of column 1 moves from element 2 to element 7.
            const auto from = static_cast<size_t>(c * count + r);
            const auto to = static_cast<size_t>(c * target.rows + first + r);
            target.real[to] = block.real[from];
            // A real block in a target that an earlier block made complex gets zero imaginary
            // parts.
            if (target.complex) target.imag[to] = block.complex ? block.imag[from] : 0.0;
        }
    }
}

NumericArray zeros(int64_t rows, int64_t columns) {
    NumericArray array;
    array.rows = rows;
    array.columns = columns;
    array.real.assign(static_cast<size_t>(rows * columns), 0.0);
    return array;
}

// The quantizers and the three arrays of one call, with the six quantizer arrays made once. The
// output quantizer's slot only widens the working precision (the command applies that quantizer
// itself), so `workingPrecision`, when given, goes there in its place.
class Caller {
public:
    // Keeps a reference to the plug-in, which must outlive this object. The quantizers are shared,
    // not copied, apart from an output slot that is replaced.
    Caller(const kov::Plugin& plugin, const QuantizerSet& quantizers, std::optional<uint32_t> workingPrecision,
           int32_t threads)
        : plugin_(plugin) {
        options_.threads = threads;
        for (int slot = 0; slot < QuantizerSet::count; ++slot) {
            std::shared_ptr<kov::FormatQuantizer> quantizer = quantizers.quantizers[slot];
            // Without a working precision the output slot keeps its own quantizer, which is the
            // as-called case.
            if (slot == QuantizerSet::output && workingPrecision) {
                quantizer = kov::makePrecisionQuantizer(*workingPrecision);
            }
            quantizerArrays_[slot] = kov::makeQuantizerArray(quantizer, quantizers.className);
        }
    }
    std::vector<kov::Array> call(int32_t nOutputs, const HostArray* numerator, const HostArray* x,
                                 const HostArray* zi) const {
        // The order of the nine arguments is fixed: numerator, signal block, state, then the six
        // quantizers at positions 3 to 8 in slot order. The entries not named here start as null
        // and are filled by the loop.
        std::array<const HostArray*, 9> inputs{numerator, x, zi};
        for (int slot = 0; slot < QuantizerSet::count; ++slot) inputs[3 + slot] = quantizerArrays_[slot].get();
        return plugin_.call(nOutputs, inputs, options_);
    }

private:
    const kov::Plugin& plugin_;
    kov::CallOptions options_;
    std::array<kov::Array, QuantizerSet::count> quantizerArrays_;
};

struct PreparedInput {
    NumericArray numerator;  // quantized, L by 1
    NumericArray signal;     // quantized, M by N
    NumericArray zi;         // L by N
    int64_t filterLength = 0;
    int64_t blockSize = 1;
};

// Quantizes the numerator and the signal once, before they are cut into blocks, so that the exact
// precision is worked out from the very values the plug-in gets. The shapes must have passed
// checkShapes.
PreparedInput prepare(const QuantizerSet& quantizers, const FilterInput& input) {
    PreparedInput prepared;
    prepared.numerator = input.numerator;
    prepared.filterLength = input.numerator.size();
    // A row vector becomes a column; for a vector the order of the elements is the same in both
    // forms.
    prepared.numerator.rows = prepared.filterLength;
    prepared.numerator.columns = 1;
    quantizeValues(prepared.numerator, quantizers[QuantizerSet::coefficient]);
    prepared.signal = input.signal;
    quantizeValues(prepared.signal, quantizers[QuantizerSet::input]);
    // The initial state is taken as given, without quantizing; a missing one means a filter at
    // rest.
    prepared.zi = input.zi ? *input.zi : zeros(prepared.filterLength, input.signal.columns);
    prepared.zi.rows = prepared.filterLength;
    prepared.zi.columns = input.signal.columns;
    // A block size below 1 would keep the loops of the runners from advancing.
    prepared.blockSize = std::max<int64_t>(1, input.blockSize);
    return prepared;
}

}  // namespace

// The texts must be in role order, since a role is also the index into the quantizers and into the
// table's names.
QuantizerSet QuantizerSet::fromTexts(const std::array<std::string, count>& texts, std::string className) {
    QuantizerSet set;
    for (int role = 0; role < count; ++role) set.quantizers[role] = kov::makeQuantizer(texts[role]);
    set.className = std::move(className);
    return set;
}

void quantizeValues(NumericArray& array, kov::FormatQuantizer& quantizer) {
    // At least double precision, so that the input value enters the calculation exactly and the
    // quantizer alone does the rounding.
    const unsigned long precision = std::max<unsigned long>(number::doublePrecision, quantizer.precision);
    auto quantizeOne = [&](double& value) {
        number n(value, precision, false);
        quantizer.quantize(&n);
        value = n.todouble();
    };
    for (size_t i = 0; i < array.real.size(); ++i) {
        quantizeOne(array.real[i]);
        // The real and imaginary parts of a complex value are quantized as two separate numbers,
        // real part first.
        if (array.complex) quantizeOne(array.imag[i]);
    }
}

// Gives "1 sample" but "0 samples" and "2 samples", so the noun must be one that takes a plain s.
std::string counted(int64_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The names are those of the numerator, the signal and the initial state. Later checks build on
// earlier ones: the state is compared with a length and a channel count already known to be
// positive.
void checkShapes(const FilterInput& input, const std::array<std::string, 3>& names) {
    const NumericArray& numerator = input.numerator;
    // An empty file is almost surely a mistake, though the plug-in would take it (no coefficients
    // make a zero output; no samples or channels, an empty one).
    if (numerator.size() == 0) {
        throw FileError(names[0] + ": holds no coefficients; expected a vector of at least one coefficient");
    }
    // A single coefficient, 1 by 1, passes as a vector.
    if (numerator.rows > 1 && numerator.columns > 1) {
        throw FileError(names[0] + ": coefficients of " + shapeText(numerator.rows, numerator.columns) +
                        " elements; expected a vector (one row or one column)");
    }
    const NumericArray& signal = input.signal;
    if (signal.rows == 0) {
        throw FileError(names[1] + ": holds no samples; expected a signal of at least one sample (row)");
    }
    if (signal.columns == 0) {
        throw FileError(names[1] + ": signal of " + shapeText(signal.rows, signal.columns) +
                        " elements has no channels; expected at least one channel (column)");
    }
    // No initial state is valid and needs no shape; the runners make a zero state of the right
    // size.
    if (!input.zi) return;
    const int64_t length = input.numerator.size();
    const int64_t channels = input.signal.columns;
    // One column of L values per channel: 5 coefficients and 2 channels need 5 by 2, and 2 by 5 is
    // refused even though the number of elements agrees.
    if (input.zi->rows != length || input.zi->columns != channels) {
        throw FileError(names[2] + ": initial state of " + shapeText(input.zi->rows, input.zi->columns) +
                        " elements; expected " + shapeText(length, channels) + " (the " +
                        counted(length, "coefficient") + " of " + names[0] + " by the " +
                        counted(channels, "channel") + " of " + names[1] + ")");
    }
}

namespace {

// The precision the run installs: the exact one for the whole signal (every block then runs at
// it), or the six quantizers' own.
RunPrecision runPrecision(const QuantizerSet& quantizers, const PreparedInput& prepared) {
    // The widest of the six precisions: it is the result in the as-called case and is passed to
    // the exact calculation otherwise.
    uint32_t called = 0;
    for (const auto& quantizer : quantizers.quantizers) called = std::max(called, quantizer->precision);
    // Returns before the operands are examined, so this mode also runs filters whose exact
    // precision would exceed the maximum.
    if (quantizers.asCalled) return RunPrecision{called, false};
    kov::FilterOperands operands;
    // The whole signal is examined, not a block, so that one precision holds for the entire run
    // and the result does not depend on where blocks begin.
    operands.coefficientsReal = prepared.numerator.real;
    operands.coefficientsImag = prepared.numerator.imag;
    operands.complexCoefficients = prepared.numerator.complex;
    operands.signalReal = prepared.signal.real;
    operands.signalImag = prepared.signal.imag;
    operands.complexSignal = prepared.signal.complex;
    operands.stateReal = prepared.zi.real;
    operands.stateImag = prepared.zi.imag;
    operands.complexState = prepared.zi.complex;
    const kov::ExactPrecision exact =
        kov::exactWorkingPrecision(operands, quantizers[QuantizerSet::multiplicand].format(),
                                   quantizers[QuantizerSet::product].format(), quantizers[QuantizerSet::sum].format(), called);
    // Stops instead of rounding silently; the message names the precision needed and the option
    // that accepts rounding.
    if (!exact.exact) {
        throw std::runtime_error("the arithmetic of this filter is exact only at a working precision of " +
                                 std::to_string(exact.widestValue) + " bits, above the supported maximum of " +
                                 std::to_string(number::maxPrecision) + "; --as-called runs it at the quantizers' " +
                                 std::to_string(called) + " bits, rounding where a value needs more");
    }
    return RunPrecision{exact.bits, true};
}

}  // namespace

// What both block runners start from: the quantized inputs, their sizes, the working precision,
// the caller with the quantizer objects, and the numerator as a host array.
struct BlockRun {
    // Only an exact run hands its precision to the caller; an as-called run passes none, which
    // leaves the output quantizer in its slot.
    BlockRun(const kov::Plugin& plugin, const QuantizerSet& quantizers, const FilterInput& input)
        : prepared(prepare(quantizers, input)), length(prepared.filterLength), samples(prepared.signal.rows),
          channels(prepared.signal.columns), precision(runPrecision(quantizers, prepared)),
          caller(plugin, quantizers, precision.exact ? std::optional<uint32_t>(precision.bits) : std::nullopt,
                 input.threads),
          numerator(toHostMatrix(prepared.numerator, length, 1)) {}

    // Members are initialized in the order of declaration and later ones use earlier ones: the
    // precision needs the prepared inputs, the caller needs the precision, the host numerator
    // needs the length. Keep this order.
    const PreparedInput prepared;
    const int64_t length;
    const int64_t samples;
    const int64_t channels;
    const RunPrecision precision;
    const Caller caller;
    const kov::Array numerator;
};

// Each block starts from the final state of the block before it, so the blocks together filter the
// signal as one continuous stream. The output quantizer is applied here, after each call, and not
// by the plug-in.
FilterOutput filterInBlocks(const kov::Plugin& plugin, const QuantizerSet& quantizers, const FilterInput& input,
                            const ProgressCallback& progress) {
    const BlockRun run(plugin, quantizers, input);
    const PreparedInput& prepared = run.prepared;
    const int64_t length = run.length, samples = run.samples, channels = run.channels;
    const Caller& caller = run.caller;
    const kov::Array& numerator = run.numerator;
    kov::Array state = toHostMatrix(prepared.zi, length, channels);

    FilterOutput output;
    output.precision = run.precision;
    output.y = zeros(samples, channels);
    output.y.oneDimensional = input.signal.oneDimensional;
    int64_t first = 0;
    // An empty signal still makes one call, so that ZF and every check come from the plug-in.
    do {
        // The last block takes what is left: 10 samples in blocks of 4 give 4, 4 and 2.
        const int64_t count = std::min(prepared.blockSize, samples - first);
        const kov::Array x = toHostMatrix(rowBlock(prepared.signal, first, count), count, channels);
        const std::vector<kov::Array> results = caller.call(2, numerator.get(), x.get(), state.get());
        NumericArray y = takeOutput(results[0], count, channels, "Y");
        // Done before the block is stored, so each output value is quantized once and counts once
        // in that quantizer's statistics.
        quantizeValues(y, quantizers[QuantizerSet::output]);
        storeRowBlock(output.y, y, first);
        // Overwritten by every block; the one from the last block remains as the final state.
        output.zf = takeOutput(results[1], length, channels, "ZF");
        state = toHostMatrix(output.zf, length, channels);
        first += count;
        // The callback may be empty. It gets the samples finished so far, so the last call reports
        // the full total.
        if (progress) progress(first, samples);
    } while (first < samples);
    return output;
}

// Limits a block's history to 2^20 states. A block of n samples returns L * (n + 1) states, hence
// the minus one: L = 1024 gives at most 1023 samples, exactly 2^20 states. For very long filters
// the limit drops to zero or below and one sample per block is used.
int64_t traceBlockSize(int64_t requested, int64_t filterLength) {
    constexpr int64_t statesPerBlock = int64_t{1} << 20;
    const int64_t fitting = statesPerBlock / std::max<int64_t>(filterLength, 1) - 1;
    return std::max<int64_t>(1, std::min(requested, fitting));
}

// Works like filterInBlocks but asks for three outputs: Y, the state history and the step counts.
// The next state is taken from the history's last column, as this call returns no separate final
// state.
TraceOutput traceInBlocks(const kov::Plugin& plugin, const QuantizerSet& quantizers, const FilterInput& input,
                          const ProgressCallback& progress, const HistorySink& history) {
    const BlockRun run(plugin, quantizers, input);
    const PreparedInput& prepared = run.prepared;
    const int64_t length = run.length, samples = run.samples, channels = run.channels;
    const Caller& caller = run.caller;
    const kov::Array& numerator = run.numerator;
    const int64_t blockSize = traceBlockSize(prepared.blockSize, length);
    // A plain copy rather than a host array, because only channel 0's column is updated between
    // blocks.
    NumericArray zi = prepared.zi;

    TraceOutput output;
    output.precision = run.precision;
    output.y = zeros(samples, channels);
    output.y.oneDimensional = input.signal.oneDimensional;
    output.stepCounts = zeros(samples, 1);
    int64_t first = 0;
    do {
        const int64_t count = std::min(blockSize, samples - first);
        const kov::Array x = toHostMatrix(rowBlock(prepared.signal, first, count), count, channels);
        const kov::Array state = toHostMatrix(zi, length, channels);
        std::vector<kov::Array> results = caller.call(3, numerator.get(), x.get(), state.get());
        NumericArray y = takeOutput(results[0], count, channels, "Y");
        quantizeValues(y, quantizers[QuantizerSet::output]);
        storeRowBlock(output.y, y, first);
        // One count per sample of the block, copied to the same positions as the block's samples.
        const std::vector<double> counts = takeOutput(results[2], count, 1, "step counts").real;
        std::copy(counts.begin(), counts.end(), output.stepCounts.real.begin() + static_cast<ptrdiff_t>(first));

        // The state before the block's first sample, then one state after each of its samples.
        NumericArray states = takeOutput(results[1], length, count + 1, "state history");
        results.clear();  // the plug-in's copy of the history goes before it is passed on
        // Channel 0 continues from its last state; the other channels are not filtered in trace mode.
        if (states.complex) makeComplex(zi);
        // Start of the last column: with L = 3 and 2 samples the history has 9 elements and the
        // last state begins at element 6.
        const auto last = static_cast<ptrdiff_t>(count * length);
        // Fills the first L elements of zi, which are channel 0's column; the other columns keep
        // their initial state.
        std::copy(states.real.begin() + last, states.real.end(), zi.real.begin());
        if (states.complex) std::copy(states.imag.begin() + last, states.imag.end(), zi.imag.begin());
        // Clears what an earlier block or the initial state left in channel 0's imaginary part,
        // which would otherwise be joined to the new real state.
        if (zi.complex && !states.complex) std::fill_n(zi.imag.begin(), length, 0.0);
        if (history) {
            // Column 0 of a block is the state the previous block ended with: passed on once.
            if (first > 0) {
                // Dropping the repeated column keeps the total at samples + 1: blocks of 4, 4 and
                // 2 samples pass on 5, 4 and 2 columns, 11 for 10 samples. It happens after the
                // last state was copied to zi.
                states.real.erase(states.real.begin(), states.real.begin() + length);
                if (states.complex) states.imag.erase(states.imag.begin(), states.imag.begin() + length);
                states.columns = count;
            }
            history(states);
        }
        first += count;
        if (progress) progress(first, samples);
    } while (first < samples);
    return output;
}

// For counts 0, 2, 0, 5, 5 the result is 3 samples with overflow, 12 overflows in total, first
// sample 1 and worst sample 3 with 5.
OverflowLocation locateOverflows(const NumericArray& stepCounts) {
    OverflowLocation location;
    for (int64_t j = 0; j < stepCounts.size(); ++j) {
        const auto count = static_cast<int64_t>(stepCounts.real[static_cast<size_t>(j)]);
        if (count == 0) continue;
        ++location.samplesWithOverflow;
        location.totalOverflows += count;
        // A negative value means that no overflow has been found yet, so only the first one sets
        // it.
        if (location.firstSample < 0) location.firstSample = j;
        // A strict comparison, so among equally bad samples the earliest is reported.
        if (count > location.worstCount) {
            location.worstCount = count;
            location.worstSample = j;
        }
    }
    return location;
}

// Gives the shortest text that reads back as the same double, so 0.1 prints as 0.1. Such a text
// has at most 24 characters, so the buffer is large enough; to_chars adds no terminating zero,
// hence the end pointer.
std::string shortest(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The text follows the mode the run used: exact before quantizing, or rounded to the widest
// quantizer's precision.
std::string precisionLine(const RunPrecision& precision) {
    const std::string bits = std::to_string(precision.bits) + " bits";
    if (precision.exact) {
        return "working precision " + bits + ": every fold, product and sum is exact before it is quantized\n";
    }
    return "working precision " + bits + " (as called: the widest quantizer's; a value that needs more bits is " +
           "rounded to nearest before it is quantized)\n";
}

// One row per quantizer in role order. Call it after the run, since it reads the counters as they
// stand.
std::string statisticsTable(const QuantizerSet& quantizers) {
    std::string table;
    char line[512];
    // The column widths here must match those of the row format below, or headings and values no
    // longer line up.
    std::snprintf(line, sizeof line, "%-13s %-30s %11s %17s %11s %11s  %-24s %s\n", "quantizer", "format",
                  "operations", "overflows (+/-)", "underflows", "inexact", "min", "max");
    table += line;
    for (int role = 0; role < QuantizerSet::count; ++role) {
        const kov::FormatQuantizer& quantizer = *quantizers.quantizers[role];
        const kov::QuantizerStatistics& s = quantizer.statistics();
        // Total first, then its split by sign, for example "3 (2/1)". Built as one string so that
        // it can be aligned as a single column.
        const std::string overflows = std::to_string(s.overflows) + " (" + std::to_string(s.positiveOverflows) +
                                      "/" + std::to_string(s.negativeOverflows) + ")";
        std::snprintf(line, sizeof line, "%-13s %-30s %11llu %17s %11llu %11llu  %-24s %s\n",
                      QuantizerSet::roleNames[role], quantizer.text().c_str(),
                      static_cast<unsigned long long>(s.operations), overflows.c_str(),
                      static_cast<unsigned long long>(s.underflows), static_cast<unsigned long long>(s.inexact),
                      s.seen ? shortest(s.min).c_str() : "-", s.seen ? shortest(s.max).c_str() : "-");
        table += line;
    }
    return table;
}

}  // namespace brovatil::cli
