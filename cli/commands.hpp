// The subcommands of the brovatil command and the errors they end with.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cli/filter_run.hpp"

namespace brovatil::cli {

// Something wrong with the command line or an input file, found before the plug-in runs: the
// command prints it and exits with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Defaults of the six quantizers: 16-bit Q15 coefficients and input, the output as the
// accumulator leaves it, and arithmetic wide enough to be exact for such operands: a fold of two
// Q15 values fits in 17 bits, its product with a Q15 coefficient in 33 bits (Q30), and the sum
// keeps 7 guard bits above that (40 bits, Q30).
inline constexpr std::array<const char*, QuantizerSet::count> defaultQuantizerTexts = {
    "fixed:16:15", "fixed:16:15", "none", "fixed:17:15", "fixed:33:30", "fixed:40:30"};

struct QuantizerOptions {
    std::array<std::string, QuantizerSet::count> texts;
    std::string className = "embedded.quantizer";
    bool asCalled = false;  // see QuantizerSet::asCalled
    QuantizerOptions() {
        for (int role = 0; role < QuantizerSet::count; ++role) texts[role] = defaultQuantizerTexts[role];
    }
};

struct FilterOptions {
    std::string numeratorPath;
    std::string signalPath;
    std::string ziPath;
    std::string yPath;
    std::string zfPath;       // filter only
    std::string historyPath;  // trace only
    std::string countsPath;   // trace only
    // Code formats of files holding codes instead of values (empty: values), the coefficient
    // export and the dump of every intermediate (trace only).
    std::string numeratorCodes, signalCodes, ziCodes, yCodes, zfCodes;
    std::string coefficientsPath;
    std::string dumpPath;
    std::string dumpSamples = ":";
    QuantizerOptions quantizers;
    int64_t blockSize = 65536;
    int32_t threads = 0;  // 0: $BROVATIL_THREADS, else every core
    std::string plugin;
    bool quiet = false;
};

struct DemoOptions {
    int64_t length = 31;
    std::string window = "hamming";
    std::string signal = "sines";
    int64_t samples = 4096;
    uint64_t seed = 1;
    double amplitude = 0.9;
    std::string narrowSum = "fixed:12:11";
    std::string report = "brovatil-demo.html";
    bool summaryOnly = false;  // the command's own summary, without the Python package's guided part
    QuantizerOptions quantizers;
    std::string plugin;
};

// Each returns the exit status of a completed run; errors end them by exception (UsageError,
// kov::HostError, kov::LoadError, FileError, std::runtime_error).
int runFilterCommand(const FilterOptions& options);
int runTraceCommand(const FilterOptions& options);
int runDemoCommand(const DemoOptions& options);

}  // namespace brovatil::cli
