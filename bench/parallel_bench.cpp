// Speed-up of a call on every core against the same call on one thread, through kov::Plugin.
//
// For each configuration both runs are first checked equal bit for bit (Y, ZF and every statistic
// of the three quantizers); a difference aborts the run. Each timing is the median of several
// calls, the two alternating so that a change of load on the machine hits both alike. Prints a
// Markdown table, also written to the file given as --markdown=PATH.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/workload.hpp"
#include "runtime/call_control.hpp"

namespace bench {
namespace {

// Compares the plugin call on one thread with the same call on every core and reports the
// speed-up. For each selected Config, main builds one Call, whose inputs and quantizers serve all
// of its runs. Unless profiling is requested, run and requireSame first establish that both thread
// settings give identical results, and only then does seconds time them. The medians become table
// rows, printed as they are produced and collected for the final output.
struct Config {
    const char* name;
    int32_t L;
    int32_t M;
    int32_t N;
    int repetitions;
};

// N channels of M samples: channel n's samples from its own seed.
struct Call {
    kov::Array numerator, x, zi;
    // Kept besides the arrays made from them so that reset and run can reach the quantizers' state
    // between calls.
    std::shared_ptr<kov::FormatQuantizer> quantizers[3];
    kov::Array quantizerArrays[6];
    // Raw pointers into the arrays above, which must stay alive as long as the inputs are used.
    std::vector<const HostArray*> inputs;

    Call(const Config& c, const char* format) {
        std::vector<double> xs, zis;
        Signals first;
        for (int32_t n = 0; n < c.N; ++n) {
            // Seeds are consecutive: channel 0 uses 20261218 and channel 15 uses 20261233, so each
            // run of the program asks for the same signals.
            Signals s = makeSignals(Kind::real, c.L, c.M, 20261218 + static_cast<uint32_t>(n));
            xs.insert(xs.end(), s.xRe.begin(), s.xRe.end());
            zis.insert(zis.end(), s.ziRe.begin(), s.ziRe.end());
            // Moved only after its samples were appended, since s must not be read afterwards.
            // Channel 0 supplies the one numerator that all channels share.
            if (n == 0) first = std::move(s);
        }
        numerator = kov::makeDoubleMatrix(1, c.L, first.bRe);
        x = kov::makeDoubleMatrix(c.M, c.N, xs);
        zi = kov::makeDoubleMatrix(c.L, c.N, zis);
        const std::shared_ptr<Quantizer> none = kov::makeQuantizer("none");
        for (auto& q : quantizers) q = kov::makeQuantizer(format);
        // The order is that of the call's quantizer inputs: the first three do no recorded
        // checking here, the last three are the ones whose statistics are compared.
        const std::shared_ptr<Quantizer> all[6] = {none, none, none, quantizers[0], quantizers[1], quantizers[2]};
        for (int i = 0; i < 6; ++i) quantizerArrays[i] = kov::makeQuantizerArray(all[i]);
        inputs = {numerator.get(), x.get(), zi.get()};
        for (const kov::Array& a : quantizerArrays) inputs.push_back(a.get());
    }
    // run calls this before its call, so the single-thread and every-core runs do not start from
    // each other's leftovers in the shared quantizers.
    void reset() {
        for (auto& q : quantizers) q->reset();
    }
};

bool sameStatistics(const kov::QuantizerStatistics& a, const kov::QuantizerStatistics& b) {
    // min and max are compared as bytes, in keeping with the bit-for-bit check of the outputs.
    return a.operations == b.operations && a.overflows == b.overflows && a.positiveOverflows == b.positiveOverflows &&
           a.negativeOverflows == b.negativeOverflows && a.underflows == b.underflows && a.inexact == b.inexact &&
           a.seen == b.seen && std::memcmp(&a.min, &b.min, sizeof a.min) == 0 &&
           std::memcmp(&a.max, &b.max, sizeof a.max) == 0;
}

struct Result {
    std::vector<double> y, zf;
    kov::QuantizerStatistics statistics[3];
    int32_t counters[3];
};

Result run(Call& call, int32_t threads) {
    call.reset();
    kov::CallOptions options;
    options.threads = threads;
    const std::vector<kov::Array> out = brovatilModule().call(2, call.inputs, options);
    Result result{kov::realPart(out[0].get()), kov::realPart(out[1].get()), {}, {}};
    for (int i = 0; i < 3; ++i) {
        // Copied out now because the next run resets and reuses the same quantizers.
        result.statistics[i] = call.quantizers[i]->statistics();
        result.counters[i] = call.quantizers[i]->counter;
    }
    return result;
}

void requireSame(const Config& c, const Result& one, const Result& many) {
    // Sizes are compared first so that memcmp cannot read past the shorter vector. Comparing bytes
    // tells 0.0 from -0.0 and accepts identical NaNs, both unlike ==.
    bool same = one.y.size() == many.y.size() && one.zf.size() == many.zf.size() &&
                std::memcmp(one.y.data(), many.y.data(), one.y.size() * sizeof(double)) == 0 &&
                std::memcmp(one.zf.data(), many.zf.data(), one.zf.size() * sizeof(double)) == 0;
    for (int i = 0; i < 3; ++i) {
        same = same && sameStatistics(one.statistics[i], many.statistics[i]) && one.counters[i] == many.counters[i];
    }
    if (!same) {
        std::fprintf(stderr, "%s: the call on every core differs from the call on one thread; not timing it\n", c.name);
        std::abort();
    }
}

double seconds(Call& call, int32_t threads) {
    kov::CallOptions options;
    options.threads = threads;
    const auto start = std::chrono::steady_clock::now();
    const std::vector<kov::Array> out = brovatilModule().call(2, call.inputs, options);
    // The clock is read before out is destroyed, so releasing the outputs is not part of the time.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // Needs at least one value. Seven values give index 3, the middle; four give index 2, the
    // upper of the two middle ones.
    return values[values.size() / 2];
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    std::string markdown, only;
    int profileCalls = 0;
    for (int i = 1; i < argc; ++i) {
        // The offsets are the lengths of the option prefixes, so each pointer lands on the value.
        // Unknown arguments are ignored, and a repeated option keeps its last value.
        if (std::strncmp(argv[i], "--markdown=", 11) == 0) markdown = argv[i] + 11;
        if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
        if (std::strncmp(argv[i], "--profile=", 10) == 0) profileCalls = std::atoi(argv[i] + 10);
    }
    const int32_t cores = kov::availableCores();
    const char* format = "fixed:16:15";
    const Config configs[] = {
        {"RRR fixed 16/15, L=64, M=10^6, 1 channel", 64, 1'000'000, 1, 7},
        {"RRR fixed 16/15, L=64, M=10^7, 1 channel", 64, 10'000'000, 1, 3},
        {"RRR fixed 16/15, L=64, M=10^5, 16 channels", 64, 100'000, 16, 7},
    };
    std::string table = "| call | threads=1 (ms) | every core (ms) | speed-up | target (0.7 x " +
                        std::to_string(cores) + " cores) |\n|---|---:|---:|---:|---:|\n";
    const std::string loadBefore = loadAverage();
    for (const Config& c : configs) {
        // Keeps configurations whose name contains the --only text; with no such option strstr
        // finds the empty text everywhere, so all of them run.
        if (std::strstr(c.name, only.c_str()) == nullptr) continue;
        Call call(c, format);
        if (profileCalls > 0) {
            // Only the call on every core, for a profiler: no check, no table.
            std::vector<double> times;
            for (int r = 0; r < profileCalls; ++r) times.push_back(seconds(call, 0));
            std::printf("%s: median %.1f ms on every core\n", c.name, median(times) * 1e3);
            continue;
        }
        // The two runs may be evaluated in either order; that is harmless because each resets the
        // quantizers first and returns its own copy of the results.
        requireSame(c, run(call, 1), run(call, 0));
        std::vector<double> one, every;
        for (int r = 0; r < c.repetitions; ++r) {
            one.push_back(seconds(call, 1));
            every.push_back(seconds(call, 0));
        }
        const double t1 = median(one), tn = median(every);
        char line[256];
        // With 120 ms on one thread and 20 ms on 8 cores the row shows 6.0x against a target of
        // 0.7 * 8 = 5.6x.
        std::snprintf(line, sizeof line, "| %s | %.1f | %.1f | %.1fx | %.1fx |\n", c.name, t1 * 1e3, tn * 1e3, t1 / tn,
                      0.7 * cores);
        table += line;
        std::fputs(line, stdout);
        // Flushed per row so that finished rows are visible during long runs and survive an abort
        // in a later configuration.
        std::fflush(stdout);
    }
    table += "\nCores available: " + std::to_string(cores) + "; load average (1, 5, 15 min) before: " + loadBefore +
             ", after: " + loadAverage() + ".\n";
    std::fputs(table.c_str(), stdout);
    // The temporary stream closes at the end of the statement, which writes the table out; an
    // existing file is replaced.
    if (!markdown.empty()) std::ofstream(markdown) << table;
    return 0;
}
