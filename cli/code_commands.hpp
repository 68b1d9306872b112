// The command's work on codes: brovatil compare, the dump of every intermediate of trace, and the
// export of the quantized coefficients.
#pragma once

#include <cstdint>
#include <string>

#include "cli/filter_run.hpp"

namespace brovatil::cli {

struct CompareOptions {
    std::string rtlPath;
    std::string goldenPath;
    std::string codes;            // the code format both files are read in
    std::string latency = "0";    // a whole number of samples, or "auto"
    int64_t maxLatency = 64;      // the bound of the search for --latency auto
    std::string golden = "auto";  // what GOLDEN holds: codes, values, or auto (by its content)
    int64_t shown = 10;           // mismatches listed
};

// Compares an RTL output with brovatil's; returns 0 when every golden sample matches, 1 when not.
// Bad input ends it by UsageError.
int runCompareCommand(const CompareOptions& options);

// Samples [first, last) of a --samples A:B text (a Python slice: A or B may be left out, B is
// excluded) within `samples`; raises UsageError.
struct SampleRange {
    int64_t first = 0;
    int64_t last = 0;
};
SampleRange parseSampleRange(const std::string& text, int64_t samples);

// The tap steps of channel 0 for `range` as CSV, recomputed with copies of the host quantizers
// (no statistics of `quantizers` change) at `workingPrecision`, the precision the run installed.
// The input must be real; raises UsageError otherwise.
void checkDumpInput(const FilterInput& input);
std::string intermediatesCsv(const FilterInput& input, const QuantizerSet& quantizers, const SampleRange& range,
                             uint32_t workingPrecision);

// The numerator after the coefficient quantizer (a copy of it, so no statistics change), as codes
// of its format in the form the extension of `path` names.
std::string coefficientFile(const FilterInput& input, const QuantizerSet& quantizers, const std::string& path);

}  // namespace brovatil::cli
