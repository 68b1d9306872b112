// Speed of brovatil through kov::Plugin against hand-written loops measured in the same process,
// per-call overhead, cost growth in M and L, and peak memory of a call.
//
// Every quantized baseline is first checked bit for bit against brovatil's Y for the same inputs;
// a mismatch aborts the run. At the end a summary prints ns per sample and coefficient pair, the
// ratios to the baselines and the speed targets.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/baselines.hpp"
#include "bench/caller_quantizer.hpp"
#include "bench/memory_probe.hpp"
#include "bench/workload.hpp"

namespace bench {
namespace {

// Times one filter through brovatil and through hand-written loops, and prints tables of the
// ratios with a list of targets. main parses the options, registers the rows, runs them with a
// reporter that collects seconds by row name, and builds the summary from that map. The row name
// links the two halves: registration and the table printers must build the same string, and a name
// without a time leaves a gap in the tables. Signals and brovatil's outputs are kept in static
// caches that the rows share, so the first row to need an entry makes it, whatever the run order.
struct Format {
    const char* text;
    int32_t wordLength;
    int32_t fractionLength;
    int32_t exponentLength = 0;  // floating formats only
};

constexpr Format fixed16{"fixed:16:15", 16, 15};
constexpr Format fixed32{"fixed:32:30", 32, 30};
constexpr Format fixed40{"fixed:40:30", 40, 30};
constexpr Format fixed64{"fixed:64:60", 64, 60};
constexpr Format fixed80{"fixed:80:70", 80, 70};
// The split follows the 53-bit significand of a double: codes of these three formats are exact in
// doubles, so the InlineFixed loops can reproduce them, while the 64- and 80-bit formats below are
// compared with the MPFR loop.
constexpr Format doubleFormats[] = {fixed16, fixed32, fixed40};
constexpr Format multipleFormats[] = {fixed64, fixed80};
// Multiple-precision calls that stay on MPFR: a floating format wider than a double, and a fixed
// format wider than 128 bits.
constexpr Format float80{"float:80:15", 80, 0, 15};
constexpr Format fixed160{"fixed:160:150", 160, 150};
constexpr Format mpfrFormats[] = {float80, fixed160};

const char* kindName(Kind kind) { return kind == Kind::real ? "RRR" : "CC"; }

// Gives for example brovatil/RRR/fixed:16:15/L:64/M:10000. The result is the key of the time map,
// the work map and the reference cache, so a new layout belongs here and not at the callers.
std::string configName(const char* family, Kind kind, const char* format, int32_t L, int32_t M) {
    std::ostringstream name;
    name << family << '/' << kindName(kind) << '/' << format << "/L:" << L << "/M:" << M;
    return name.str();
}

// ---- Inputs and brovatil's reference outputs, made once per configuration ----

const Signals& signalsFor(Kind kind, int32_t L, int32_t M) {
    // Callers keep the returned reference while other configurations are added. That works because
    // a std::map does not move its elements on insertion.
    static std::map<std::tuple<Kind, int32_t, int32_t>, Signals> cache;
    auto [it, added] = cache.try_emplace({kind, L, M});
    // try_emplace puts in an empty Signals and reports whether the key was new, so makeSignals
    // runs once for each kind, L and M.
    if (added) it->second = makeSignals(kind, L, M);
    return it->second;
}

struct Outputs {
    std::vector<double> re, im;
};

// Takes the first output, Y, and leaves the others of the call alone, so calls with two and with
// three outputs can be compared.
Outputs outputsOf(const std::vector<kov::Array>& result) {
    return {kov::realPart(result[0].get()), kov::imagPart(result[0].get())};
}

std::map<std::string, Outputs>& referenceCache() {
    static std::map<std::string, Outputs> cache;
    return cache;
}

// brovatil's Y with the format's own quantizers; the first user calls the module.
const Outputs& brovatilReference(Kind kind, const Format& format, int32_t L, int32_t M) {
    // The key holds the format's text and not the source of the quantizers, so rows with a
    // caller's quantizer or with trace output are held to the same Y as the plain call.
    const std::string key = configName("reference", kind, format.text, L, M);
    auto it = referenceCache().find(key);
    if (it != referenceCache().end()) return it->second;
    const CallInputs inputs(signalsFor(kind, L, M), formatQuantizers(format.text));
    // The right side of the assignment is evaluated first, so the cache gains its entry after the
    // call has returned its outputs.
    return referenceCache()[key] = outputsOf(brovatilModule().call(2, inputs.inputs()));
}

// Ends the whole process, so no ratio is printed for a loop that computes something else. The
// value is printed with 17 significant digits, enough to tell any two doubles apart.
[[noreturn]] void mismatch(const std::string& what, size_t index, double expected, double got) {
    std::fprintf(stderr, "%s: Y[%zu] is %.17g, brovatil gives %.17g; not timing a wrong loop\n",
                 what.c_str(), index, got, expected);
    std::abort();
}

void requireEqual(const std::string& what, const std::vector<double>& expected,
                  const std::vector<double>& got) {
    // The sizes must agree before the loop below indexes both vectors. This also catches a real
    // result compared with a complex one.
    if (expected.size() != got.size()) {
        std::fprintf(stderr, "%s: %zu outputs, brovatil gives %zu\n", what.c_str(), got.size(),
                     expected.size());
        std::abort();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        // Compares bit patterns, not values: == would let -0 pass for +0 and would reject two
        // identical NaNs. This is why the hand-written quantizers add 0.0 after scaling.
        if (std::memcmp(&expected[i], &got[i], sizeof(double)) != 0) mismatch(what, i, expected[i], got[i]);
    }
}

void requireEqual(const std::string& what, const Outputs& expected, const Outputs& got) {
    requireEqual(what + " (real part)", expected.re, got.re);
    requireEqual(what + " (imaginary part)", expected.im, got.im);
}

// ---- What each benchmark measured, for the summary ----

struct Work {
    double unitsPerIteration;  // sample x pair products of one iteration, or 1 for a call
};
// Filled at registration and read when the summary turns seconds into time per unit. It is a
// separate map because the reporter sees times by name and knows nothing of L and M.
std::map<std::string, Work>& workOf() {
    static std::map<std::string, Work> work;
    return work;
}

// The counter turns the time of one pass into time per product. A pass with M = 10000 and 32 pairs
// has 320000 units; if it takes 3.2 ms, the counter shows 10 ns.
void setCounters(benchmark::State& state, int32_t L, int32_t M) {
    const double units = static_cast<double>(M) * static_cast<double>(pairsOf(L));
    // Shown as time per unit with its SI prefix, e.g. "72.5ns".
    state.counters["per_pair"] = benchmark::Counter(
        units, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- The loops ----

// Runs `body` (one filter pass) under the timer.
template <class Body>
void timeLoop(benchmark::State& state, Body&& body) {
    for (auto _ : state) {
        body();
        // Makes the compiler assume that memory is read here, so the stores of one pass cannot be
        // dropped because the next pass overwrites them.
        benchmark::ClobberMemory();
    }
}

// The one loop that is not compared with brovatil: it does not quantize, so its outputs need not
// match. It serves as a measure of what the bare arithmetic costs.
void plainFir(benchmark::State& state, Kind kind, int32_t L, int32_t M) {
    const Signals& s = signalsFor(kind, L, M);
    const NoQuantizer q;
    if (kind == Kind::real) {
        // Built before the timer starts, so the baseline is charged for filtering alone, while a
        // brovatilCall row also pays for the conversions and output arrays of its call.
        const std::vector<double> ext = extendedSignal(s.ziRe, s.xRe, L);
        std::vector<double> y(static_cast<size_t>(M));
        timeLoop(state, [&] {
            foldedReal(s.bRe.data(), ext.data(), y.data(), L, M, q, q, q);
            benchmark::DoNotOptimize(y.data());
        });
    } else {
        const std::vector<double> extRe = extendedSignal(s.ziRe, s.xRe, L);
        const std::vector<double> extIm = extendedSignal(s.ziIm, s.xIm, L);
        std::vector<double> yRe(static_cast<size_t>(M)), yIm(static_cast<size_t>(M));
        timeLoop(state, [&] {
            foldedComplex(s.bRe.data(), s.bIm.data(), extRe.data(), extIm.data(), yRe.data(),
                          yIm.data(), L, M, q, q, q);
            benchmark::DoNotOptimize(yRe.data());
            benchmark::DoNotOptimize(yIm.data());
        });
    }
    setCounters(state, L, M);
}

// A hand-written loop, checked against brovatil before it is timed: real(s, ext, y) or
// complex(s, extRe, extIm, y) by the kind, over the signals' state followed by their samples.
template <class RealPass, class ComplexPass>
void checkedLoop(benchmark::State& state, const std::string& name, Kind kind, const Format& format, int32_t L,
                 int32_t M, const RealPass& real, const ComplexPass& complex) {
    const Signals& s = signalsFor(kind, L, M);
    // Fetched before the timed loop, because it may have to run a whole brovatil call. The
    // reference stays valid while other rows add to the cache.
    const Outputs& expected = brovatilReference(kind, format, L, M);
    Outputs y;
    y.re.resize(static_cast<size_t>(M));
    // Empty for a real filter, since requireEqual also compares the sizes of the imaginary parts
    // and the real pass fills y.re alone.
    y.im.resize(kind == Kind::real ? 0 : static_cast<size_t>(M));
    const std::vector<double> extRe = extendedSignal(s.ziRe, s.xRe, L);
    const std::vector<double> extIm = kind == Kind::real ? std::vector<double>() : extendedSignal(s.ziIm, s.xIm, L);
    const auto pass = [&] {
        if (kind == Kind::real) {
            real(s, extRe.data(), y);
        } else {
            complex(s, extRe.data(), extIm.data(), y);
        }
    };
    // One pass outside the timer gives the outputs to check. A mismatch aborts here, before
    // anything is measured, and the pass also warms the caches for the timed ones.
    pass();
    requireEqual(name, expected, y);
    timeLoop(state, [&] {
        pass();
        // Makes the output buffers count as used, which together with the clobber in timeLoop
        // keeps the compiler from removing the pass.
        benchmark::DoNotOptimize(y.re.data());
        benchmark::DoNotOptimize(y.im.data());
    });
    setCounters(state, L, M);
}

// The scalar fixed-point loop with quantizers qm, qp, qs.
template <class Q>
void quantizedLoop(benchmark::State& state, const std::string& name, Kind kind, const Format& format,
                   int32_t L, int32_t M, const Q& qm, const Q& qp, const Q& qs) {
    // The same Q serves both kinds, so the inline and the virtual quantizers run through identical
    // loops and the difference in their times is the cost of the quantize calls.
    checkedLoop(
        state, name, kind, format, L, M,
        [&](const Signals& s, const double* ext, Outputs& y) {
            foldedReal(s.bRe.data(), ext, y.re.data(), L, M, qm, qp, qs);
        },
        [&](const Signals& s, const double* extRe, const double* extIm, Outputs& y) {
            foldedComplex(s.bRe.data(), s.bIm.data(), extRe, extIm, y.re.data(), y.im.data(), L, M, qm, qp, qs);
        });
}

void scalarInline(benchmark::State& state, const std::string& name, Kind kind, const Format& format,
                  int32_t L, int32_t M) {
    // One object can take all three roles because InlineFixed holds constants alone and its call
    // operator changes nothing.
    const InlineFixed q(format.wordLength, format.fractionLength);
    quantizedLoop(state, name, kind, format, L, M, q, q, q);
}

// The vectorised loop.
void vectorLoop(benchmark::State& state, const std::string& name, Kind kind, const Format& format, int32_t L,
                int32_t M) {
    // The vector loops take the scale and the clamp limits from the same InlineFixed as the scalar
    // loop, so both quantize with the same numbers and are checked against the same reference.
    const InlineFixed q(format.wordLength, format.fractionLength);
    checkedLoop(
        state, name, kind, format, L, M,
        [&](const Signals& s, const double* ext, Outputs& y) {
            vectorFoldedRealFixed(s.bRe.data(), ext, y.re.data(), L, M, q);
        },
        [&](const Signals& s, const double* extRe, const double* extIm, Outputs& y) {
            vectorFoldedComplexFixed(s.bRe.data(), s.bIm.data(), extRe, extIm, y.re.data(), y.im.data(), L, M, q);
        });
}

enum class QuantizerSource { library, caller };

// The caller's quantizer gets the two lengths and not the text, and it always floors and
// saturates. A format with other rules in its text would therefore differ between the two sources,
// and the bit comparison would abort.
QuantizerSet quantizersFrom(QuantizerSource source, const Format& format) {
    if (source == QuantizerSource::library) return formatQuantizers(format.text);
    // Three separate objects, so that each role has its own overflow counter.
    return {makeCallerFixedQuantizer(format.wordLength, format.fractionLength),
            makeCallerFixedQuantizer(format.wordLength, format.fractionLength),
            makeCallerFixedQuantizer(format.wordLength, format.fractionLength)};
}

void scalarVirtual(benchmark::State& state, const std::string& name, Kind kind, const Format& format,
                   int32_t L, int32_t M, QuantizerSource source) {
    // Owns the quantizers for the whole run. The VirtualQuantizer objects below hold raw pointers
    // into it, so it must outlive quantizedLoop.
    const QuantizerSet set = quantizersFrom(source, format);
    const uint32_t precision = static_cast<uint32_t>(format.wordLength);
    const VirtualQuantizer qm{set.multiplicand.get(), precision};
    const VirtualQuantizer qp{set.product.get(), precision};
    const VirtualQuantizer qs{set.sum.get(), precision};
    quantizedLoop(state, name, kind, format, L, M, qm, qp, qs);
}

void mpfrLoop(benchmark::State& state, const std::string& name, Kind kind, const Format& format,
              int32_t L, int32_t M) {
    const Signals& s = signalsFor(kind, L, M);
    const Outputs& expected = brovatilReference(kind, format, L, M);
    // The precision of the call's numbers: the format's, W bits (fixed) or W - E (floating).
    const auto precision = static_cast<mpfr_prec_t>(format.wordLength - format.exponentLength);
    // For float:80:15 the precision is 80 - 15 = 65 bits; for fixed:160:150 it is all 160, as
    // exponentLength is 0 there. The loop object is built outside the timer, so allocating its
    // MPFR values is not measured.
    if (kind == Kind::real) {
        MpfrFoldedReal loop(s, precision, format.wordLength, format.fractionLength, format.exponentLength);
        loop.run();
        // The imaginary part is an empty vector, to match the reference of a real filter.
        requireEqual(name, expected, Outputs{loop.outputs(), {}});
        timeLoop(state, [&] { loop.run(); });
    } else {
        MpfrFoldedComplex loop(s, precision, format.wordLength, format.fractionLength, format.exponentLength);
        loop.run();
        requireEqual(name, expected, Outputs{loop.outputsRe(), loop.outputsIm()});
        timeLoop(state, [&] { loop.run(); });
    }
    setCounters(state, L, M);
}

// The whole call through the loader: conversions, filtering, output arrays, and their release.
// Timed by hand so that the first call of each run is also the one checked (or the one that
// becomes the reference of the baselines), outside the measured time: at M = 10^6 an extra
// warm-up call would cost seconds.
void brovatilCall(benchmark::State& state, const std::string& name, Kind kind, const Format& format,
                  int32_t L, int32_t M, QuantizerSource source, int32_t nOutputs) {
    using Clock = std::chrono::steady_clock;
    // The input arrays and quantizers are made once, before the loop, and every iteration passes
    // the same ones.
    const CallInputs inputs(signalsFor(kind, L, M), quantizersFrom(source, format));
    const kov::Plugin& plugin = brovatilModule();
    // The same key as in brovatilReference, so a result stored here is found by the baselines that
    // run later.
    const std::string key = configName("reference", kind, format.text, L, M);
    // Starts as false each time the benchmark library enters this function, so each run checks its
    // first call and the later iterations go unchecked.
    bool checked = false;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        std::vector<kov::Array> result = plugin.call(nOutputs, inputs.inputs());
        benchmark::DoNotOptimize(result.data());
        // Stops the clock before the check below, whose conversion and comparison of up to 10^6
        // outputs are not part of the call.
        const Clock::time_point called = Clock::now();
        if (!checked) {
            // Just a two-output call with the library's quantizers may become the reference. A
            // trace or caller's quantizer row that comes first makes brovatilReference run its own
            // call, which falls outside both timed spans.
            const bool isReference = source == QuantizerSource::library && nOutputs == 2;
            if (isReference && !referenceCache().count(key)) {
                referenceCache()[key] = outputsOf(result);
            } else {
                // When the reference already exists, a library row is compared as well, so a later
                // repetition must give the same bits as the call that was stored.
                requireEqual(name, brovatilReference(kind, format, L, M), outputsOf(result));
            }
            checked = true;
        }
        // Second timed span: clearing the vector drops this loop's hold on the output arrays, a
        // cost that belongs to the call.
        const Clock::time_point released = Clock::now();
        result.clear();
        const Clock::time_point end = Clock::now();
        // Adds the two spans and leaves out the gap. A call of 3 ms, a check of 40 ms and a
        // release of 1 ms count as 4 ms. The value is used because configure asks for manual time
        // on these rows.
        state.SetIterationTime(std::chrono::duration<double>((called - start) + (end - released)).count());
    }
    setCounters(state, L, M);
}

// Per-call overhead: a short filter, one sample.
void smallCall(benchmark::State& state) {
    // Made directly and not through the caches, because this row compares nothing and shares its
    // inputs with no other row.
    const CallInputs inputs(makeSignals(Kind::real, 8, 1), formatQuantizers(fixed16.text));
    const kov::Plugin& plugin = brovatilModule();
    for (auto _ : state) {
        // The vector is destroyed at the end of each iteration, inside the timed loop, so the
        // release of the outputs counts here too.
        std::vector<kov::Array> result = plugin.call(2, inputs.inputs());
        benchmark::DoNotOptimize(result.data());
    }
    // One unit per iteration, so the inverted rate is simply the time of one call.
    state.counters["per_call"] = benchmark::Counter(
        1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- Registration ----

struct Options {
    bool full = false;          // also the multiple-precision calls with M = 10^6
    bool memory = true;         // the peak-memory probes after the benchmarks
    std::string markdownPath;   // where the summary goes as Markdown, if anywhere
};

// manualTime must be true exactly for the functions that call SetIterationTime. The other rows use
// wall-clock time, so that both kinds of row are measured by elapsed time and can be divided by
// each other.
void configure(benchmark::internal::Benchmark* b, int repetitions, double minTime, bool manualTime) {
    b->Unit(benchmark::kMillisecond)->MinTime(minTime);
    if (manualTime) {
        b->UseManualTime();
    } else {
        b->UseRealTime();
    }
    // With repetitions the library reports aggregates instead of the single runs, and
    // CollectingReporter picks the median from them. With one repetition there is no median, and
    // it takes the run itself.
    if (repetitions > 1) b->Repetitions(repetitions)->ReportAggregatesOnly(true);
}

// Repetitions: medians of 5 for the short runs, of 3 for the multiple-precision calls with
// M = 10^4 (a second or more each) and for M = 10^6 with 16/15 quantizers; one run for the other
// M = 10^6 calls, which take seconds each. This keeps the default run under three minutes.
int repetitionsFor(int32_t M, const Format& format) {
    // Examples: at M = 10000, fixed:16:15 gets 5 and fixed:64:60 gets 3; at M = 10^6, fixed:16:15
    // gets 3 and fixed:32:30 gets 1.
    const bool multiple = format.wordLength > 53;
    if (M <= 10000) return multiple ? 3 : 5;
    return !multiple && format.wordLength == 16 ? 3 : 1;
}

// A call leaves the default precision at its working precision, and the next call builds X with
// it, so every row starts from a fresh process's defaults: rows run in a random order, and one
// row's call must not see what the row before it left (after an 80-bit call, the next row's X
// would be multiple precision).
template <class Fn>
benchmark::internal::Benchmark* registerFromFreshDefaults(const std::string& name, Fn&& fn) {
    // The callable is moved into the closure because it runs long after registration has returned.
    return benchmark::RegisterBenchmark(name.c_str(), [fn = std::forward<Fn>(fn)](benchmark::State& state) {
        // Runs each time the library enters the row, including its trial runs and repetitions, and
        // before fn starts its timed loop, so the reset itself is not measured.
        number::setDefaultPrecision(number::doublePrecision, false);
        fn(state);
    });
}

// Registers a row and its work under one name, so that nsPerPair finds a divisor for each time it
// looks up.
template <class Fn>
void add(const std::string& name, int32_t L, int32_t M, int repetitions, double minTime, Fn&& fn) {
    workOf()[name] = {static_cast<double>(M) * static_cast<double>(pairsOf(L))};
    // Picks out the rows whose body is brovatilCall, which reports its own time; brovatil_caller
    // and brovatil_trace match through the first prefix. A new family that runs brovatilCall needs
    // its prefix here, or the time it sets is not the one reported, and a plain loop must not use
    // these prefixes, because it sets no time.
    const bool callsBrovatil =
        name.rfind("brovatil", 0) == 0 || name.rfind("growth", 0) == 0 || name.rfind("rules", 0) == 0;
    configure(registerFromFreshDefaults(name, std::forward<Fn>(fn)), repetitions, minTime, callsBrovatil);
}

// Written by hand in the layout of configName. Registration and summary both use this constant, so
// they cannot drift apart.
constexpr const char* smallCallName = "small_call/RRR/fixed:16:15/L:8/M:1";

// Every rounding and overflow rule on a format wide enough that these signals never overflow it
// (so error mode runs to the end), against floor/saturate on the same format.
constexpr const char* roundNames[] = {"floor", "ceil", "fix", "away", "round", "nearest", "halfdown",
                                      "halfzero", "convergent", "halfodd"};
constexpr const char* overflowNames[] = {"saturate", "wrap", "symmetric", "zero", "error"};
// Shared by registration and printRulesTable, which rebuilds the row names from these two sizes.
constexpr int32_t rulesL = 64;
constexpr int32_t rulesM = 10000;

// Gives for example fixed:20:15:convergent:wrap, which is both the quantizer text handed to
// formatQuantizers and the format part of the row name.
std::string ruleText(const char* round, const char* overflow) {
    return std::string("fixed:20:15:") + round + ":" + overflow;
}
// The growth table and the fit walk through the same two arrays as the registration, so a size
// added here shows up in all three.
constexpr int32_t growthM[] = {1000, 10000, 100000, 1000000};
constexpr int32_t growthL[] = {8, 16, 32, 64, 128, 256};

// brovatil and the MPFR loop on the formats that keep a call on MPFR, M = 10^4.
void registerMpfrCalls() {
    constexpr int32_t M = 10000;
    for (const Format& format : mpfrFormats) {
        for (int32_t L : {64, 63}) {
            for (Kind kind : {Kind::real, Kind::complex}) {
                const int reps = repetitionsFor(M, format);
                const std::string b = configName("brovatil", kind, format.text, L, M);
                // Captures by value: the row runs after this function has returned, so references
                // to the name, the format and the sizes would dangle. The copied Format still
                // points at its text, here a string literal.
                add(b, L, M, reps, 0.05, [=](benchmark::State& st) {
                    brovatilCall(st, b, kind, format, L, M, QuantizerSource::library, 2);
                });
                const std::string m = configName("mpfr", kind, format.text, L, M);
                add(m, L, M, reps, 0.05, [=](benchmark::State& st) { mpfrLoop(st, m, kind, format, L, M); });
            }
        }
    }
}

// Only queues rows; nothing runs until main calls RunSpecifiedBenchmarks. Since the order is then
// random, no row may count on one registered earlier having run.
void registerAll(const Options& options) {
    registerMpfrCalls();
    const Kind kinds[] = {Kind::real, Kind::complex};
    for (int32_t M : {10000, 1000000}) {
        for (int32_t L : {64, 63}) {
            for (Kind kind : kinds) {
                // Registered once per kind and size, outside the loop over formats, because no
                // format affects it. The speed table repeats its time beside each double format.
                add(configName("plain", kind, "double", L, M), L, M, 5, 0.05,
                    [=](benchmark::State& st) { plainFir(st, kind, L, M); });
                for (const Format& format : doubleFormats) {
                    const int reps = repetitionsFor(M, format);
                    const std::string b = configName("brovatil", kind, format.text, L, M);
                    add(b, L, M, reps, 0.05, [=](benchmark::State& st) {
                        brovatilCall(st, b, kind, format, L, M, QuantizerSource::library, 2);
                    });
                    const std::string s = configName("scalar_inline", kind, format.text, L, M);
                    add(s, L, M, reps, 0.05,
                        [=](benchmark::State& st) { scalarInline(st, s, kind, format, L, M); });
                    const std::string v = configName("vector_loop", kind, format.text, L, M);
                    add(v, L, M, reps, 0.05,
                        [=](benchmark::State& st) { vectorLoop(st, v, kind, format, L, M); });
                }
                // Comes after the double formats have been added, so it leaves out just the 64-
                // and 80-bit rows with M = 10^6 unless --kov_full is given.
                if (M > 10000 && !options.full) continue;
                for (const Format& format : multipleFormats) {
                    const int mpReps = repetitionsFor(M, format);
                    const std::string b = configName("brovatil", kind, format.text, L, M);
                    add(b, L, M, mpReps, 0.05, [=](benchmark::State& st) {
                        brovatilCall(st, b, kind, format, L, M, QuantizerSource::library, 2);
                    });
                    const std::string m = configName("mpfr", kind, format.text, L, M);
                    add(m, L, M, mpReps, 0.05,
                        [=](benchmark::State& st) { mpfrLoop(st, m, kind, format, L, M); });
                }
            }
        }
    }
    // Virtual quantize calls: the host's own quantizer, and one the caller wrote.
    const int32_t L = 64;
    // printOtherTable looks these rows up with L = 64 and M = 10000 written out, so a change here
    // must be made there as well.
    const int32_t M = 10000;
    for (Kind kind : kinds) {
        const std::string v = configName("scalar_virtual_library", kind, fixed16.text, L, M);
        add(v, L, M, 5, 0.05, [=](benchmark::State& st) {
            scalarVirtual(st, v, kind, fixed16, L, M, QuantizerSource::library);
        });
        const std::string c = configName("scalar_virtual_caller", kind, fixed16.text, L, M);
        add(c, L, M, 5, 0.05, [=](benchmark::State& st) {
            scalarVirtual(st, c, kind, fixed16, L, M, QuantizerSource::caller);
        });
        // Same filter and format as the plain brovatil row, with quantizers that brovatil's
        // library did not make. printOtherTable compares it with the scalar loop that uses the
        // same class.
        const std::string bc = configName("brovatil_caller", kind, fixed16.text, L, M);
        add(bc, L, M, 5, 0.05, [=](benchmark::State& st) {
            brovatilCall(st, bc, kind, fixed16, L, M, QuantizerSource::caller, 2);
        });
        const std::string t = configName("brovatil_trace", kind, fixed16.text, L, M);
        add(t, L, M, 5, 0.05, [=](benchmark::State& st) {
            // The third output is the trace; asking for it is what sets this row apart from the
            // two-output call it is compared with.
            brovatilCall(st, t, kind, fixed16, L, M, QuantizerSource::library, 3);
        });
    }
    // A deque does not move its elements when it grows at the end, so earlier c_str() pointers
    // stay valid; a vector could move the strings. It is static because the rows read the texts
    // after this function has returned.
    static std::deque<std::string> ruleTexts;  // Format keeps a pointer to its text
    for (const char* round : roundNames) {
        for (const char* overflow : overflowNames) {
            const Format format{ruleTexts.emplace_back(ruleText(round, overflow)).c_str(), 20, 15};
            const std::string r = configName("rules", Kind::real, format.text, rulesL, rulesM);
            // Ten roundings by five overflow rules give 50 rows. Each has its own format text and
            // so its own reference; its later runs are compared with its first call, not with
            // another rule's.
            add(r, rulesL, rulesM, 5, 0.05, [=](benchmark::State& st) {
                brovatilCall(st, r, Kind::real, format, rulesL, rulesM, QuantizerSource::library, 2);
            });
        }
    }
    // This row does not go through add, so it enters its own work: one unit, a call, instead of M
    // times the pairs.
    workOf()[smallCallName] = {1.0};
    benchmark::internal::Benchmark* small = registerFromFreshDefaults(smallCallName, smallCall);
    // Not manual time, because smallCall leaves the timing to the library.
    configure(small, 5, 0.1, false);
    small->Unit(benchmark::kMicrosecond);
    // Cost growth: one run each, long enough for a stable time. L = 128 and 256 stop at
    // M = 10^5, where a call already takes about a second.
    for (int32_t gm : growthM) {
        for (int32_t gl : growthL) {
            // Drops two of the 24 size pairs, L = 128 and L = 256 at M = 10^6. Their cells stay
            // blank in the growth table, and the fit uses the other 22.
            if (gl > 64 && gm > 100000) continue;
            const std::string g = configName("growth", Kind::real, fixed16.text, gl, gm);
            add(g, gl, gm, 1, 0.1, [=](benchmark::State& st) {
                brovatilCall(st, g, Kind::real, fixed16, gl, gm, QuantizerSource::library, 2);
            });
        }
    }
}

// ---- Results and summary ----

// Seconds per iteration of each benchmark: the median over repetitions, or the one run.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    explicit CollectingReporter(OutputOptions options) : ConsoleReporter(options) {}

    // Keeps the normal console output and also records one time per row for the summary.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            // Leaves out the mean, the deviation and the single runs of a repeated row, which
            // would otherwise overwrite its median under the same name.
            if (!median && !single) continue;
            // function_name is the name given at registration. The full run name also carries
            // suffixes such as the minimum time, and looking up a configName string would then
            // fail.
            seconds[run.run_name.function_name] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }
    std::map<std::string, double> seconds;
};

class Summary {
public:
    explicit Summary(const std::map<std::string, double>& seconds) : seconds_(seconds) {}

    // ns per sample x pair of a benchmark, if it ran.
    std::optional<double> nsPerPair(const std::string& name) const {
        auto it = seconds_.find(name);
        if (it == seconds_.end()) return std::nullopt;
        return it->second * 1e9 / workOf().at(name).unitsPerIteration;
    }
    std::optional<double> seconds(const std::string& name) const {
        auto it = seconds_.find(name);
        if (it == seconds_.end()) return std::nullopt;
        return it->second;
    }

private:
    // A reference, not a copy, so the reporter that owns the map must outlive the summary; main
    // declares the reporter first.
    const std::map<std::string, double>& seconds_;
};

std::string fixedText(double value, int digits) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    return buffer;
}

// A missing side gives an empty cell, so a filtered run still prints a well-formed table.
std::string ratioText(std::optional<double> measured, std::optional<double> baseline) {
    if (!measured || !baseline) return "";
    return fixedText(*measured / *baseline, 2) + "x";
}

// Whether value <= limit, and by how much it is over.
std::string verdict(double value, double limit) {
    // The limit itself counts as met. A ratio of 1.8 against a limit of 1.5 gives "missed: 1.20
    // times the limit".
    if (value <= limit) return "met";
    return "missed: " + fixedText(value / limit, 2) + " times the limit";
}

// One line of the final target table. The table printers append these as they go, for rows that
// ran. Smaller is better for each of them, and value and limit are in the same unit.
struct TargetCheck {
    std::string what;
    double value;
    double limit;
    std::string unit;
};

void printSpeedTable(std::ostream& out, const Summary& summary, std::vector<TargetCheck>& targets) {
    out << "\n### Speed (ns per sample x coefficient pair, medians; ratios to baselines of this run)\n\n";
    out << "| variant | quantizers | L | M | brovatil | vector loop | x vector | plain double | x plain | "
           "scalar fixed loop | x scalar | MPFR loop | x MPFR |\n";
    out << "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (Kind kind : {Kind::real, Kind::complex}) {
        for (const Format& format : {fixed16, fixed32, fixed40, fixed64, fixed80}) {
            const bool multiple = format.wordLength > 53;
            for (int32_t M : {10000, 1000000}) {
                for (int32_t L : {64, 63}) {
                    const auto b = summary.nsPerPair(configName("brovatil", kind, format.text, L, M));
                    // No line without brovatil's own time, as every ratio here has it on top. A
                    // missing baseline blanks just its own cells.
                    if (!b) continue;
                    const auto plain = summary.nsPerPair(configName("plain", kind, "double", L, M));
                    const auto scalar =
                        summary.nsPerPair(configName("scalar_inline", kind, format.text, L, M));
                    const auto mpfr = summary.nsPerPair(configName("mpfr", kind, format.text, L, M));
                    const auto vector = summary.nsPerPair(configName("vector_loop", kind, format.text, L, M));
                    auto cell = [](std::optional<double> v) { return v ? fixedText(*v, 2) : ""; };
                    out << "| " << kindName(kind) << " | " << format.text << " | " << L << " | " << M
                        << " | " << cell(b) << " | " << cell(vector) << " | " << ratioText(b, vector) << " | "
                        << (multiple ? "" : cell(plain)) << " | "
                        << (multiple ? "" : ratioText(b, plain)) << " | " << cell(scalar) << " | "
                        << ratioText(b, scalar) << " | " << cell(mpfr) << " | " << ratioText(b, mpfr)
                        << " |\n";
                    std::ostringstream what;
                    what << kindName(kind) << ' ' << format.text << " L=" << L << " M=" << M;
                    // Each line adds at most one target: wide formats against the MPFR loop,
                    // double formats against the vector loop. With brovatil at 5 ns and the vector
                    // loop at 4 ns the value is 1.25, which meets the real limit of 1.5.
                    if (multiple && mpfr) {
                        // Fixed point in multiple precision takes the integer path: 10 times the loop's speed.
                        targets.push_back({what.str() + " vs MPFR loop", *b / *mpfr, 0.1, "x"});
                    } else if (!multiple && vector) {
                        targets.push_back({what.str() + " vs the vector loop", *b / *vector,
                                           kind == Kind::real ? 1.5 : 2.0, "x"});
                    }
                }
            }
        }
    }
}

void printMpfrTable(std::ostream& out, const Summary& summary, std::vector<TargetCheck>& targets) {
    out << "\n### Multiple-precision calls on MPFR (ns per sample x coefficient pair, medians)\n\n";
    out << "| variant | quantizers | L | M | brovatil | MPFR loop | x MPFR |\n|---|---|---|---|---|---|---|\n";
    constexpr int32_t M = 10000;
    for (Kind kind : {Kind::real, Kind::complex}) {
        for (const Format& format : mpfrFormats) {
            for (int32_t L : {64, 63}) {
                const auto b = summary.nsPerPair(configName("brovatil", kind, format.text, L, M));
                const auto mpfr = summary.nsPerPair(configName("mpfr", kind, format.text, L, M));
                // Unlike the speed table, this one needs both times, because the ratio is all it
                // is for.
                if (!b || !mpfr) continue;
                out << "| " << kindName(kind) << " | " << format.text << " | " << L << " | " << M << " | "
                    << fixedText(*b, 2) << " | " << fixedText(*mpfr, 2) << " | " << ratioText(b, mpfr) << " |\n";
                std::ostringstream what;
                what << kindName(kind) << ' ' << format.text << " L=" << L << " M=" << M << " vs MPFR loop";
                // The limit of 1.0 asks that brovatil be no slower than the hand-written MPFR loop
                // on formats where it uses MPFR too.
                targets.push_back({what.str(), *b / *mpfr, 1.0, "x"});
            }
        }
    }
}

void printOtherTable(std::ostream& out, const Summary& summary, std::vector<TargetCheck>& targets) {
    out << "\n### Virtual quantize calls and trace mode (fixed:16:15, L = 64, M = 10000)\n\n";
    out << "| variant | case | ns/(sample x pair) | ratio | to |\n|---|---|---|---|---|\n";
    for (Kind kind : {Kind::real, Kind::complex}) {
        auto name = [&](const char* family) { return configName(family, kind, fixed16.text, 64, 10000); };
        const auto inlineLoop = summary.nsPerPair(name("scalar_inline"));
        const auto library = summary.nsPerPair(name("scalar_virtual_library"));
        const auto callerLoop = summary.nsPerPair(name("scalar_virtual_caller"));
        const auto brovatilCaller = summary.nsPerPair(name("brovatil_caller"));
        const auto plainCall = summary.nsPerPair(name("brovatil"));
        const auto trace = summary.nsPerPair(name("brovatil_trace"));
        // Prints nothing if the variant did not run; without its baseline it still prints the time
        // but leaves the ratio and the baseline's name empty.
        auto row = [&](const char* what, std::optional<double> v, std::optional<double> base,
                       const char* baseName) {
            if (!v) return;
            out << "| " << kindName(kind) << " | " << what << " | " << fixedText(*v, 2) << " | "
                << ratioText(v, base) << " | " << (base ? baseName : "") << " |\n";
        };
        const char* inlineName = "scalar inline loop";
        row("scalar loop, virtual calls to the host's quantizer", library, inlineLoop, inlineName);
        row("scalar loop, virtual calls to a caller's quantizer", callerLoop, inlineLoop, inlineName);
        // Compared with the scalar loop that makes the same virtual calls, not with the inline
        // loop, so the ratio leaves out the price of the calls themselves.
        row("brovatil with a caller's quantizer", brovatilCaller, callerLoop,
            "scalar loop, caller's quantizer");
        row("brovatil trace mode", trace, plainCall, "brovatil, two outputs");
        if (brovatilCaller && callerLoop) {
            targets.push_back({std::string(kindName(kind)) + " caller's quantizer vs scalar virtual loop",
                               *brovatilCaller / *callerLoop, 1.3, "x"});
        }
    }
    // Uses the seconds directly, since one iteration is one call; the factor 1e6 turns them into
    // microseconds, the unit of the 2.0 limit.
    if (const auto call = summary.seconds(smallCallName)) {
        out << "\nSmall call (RRR, L = 8, M = 1, fixed:16:15) through kov::Plugin: "
            << fixedText(*call * 1e6, 3) << " us per call.\n";
        targets.push_back({"small call through kov::Plugin", *call * 1e6, 2.0, " us"});
    }
}

void printRulesTable(std::ostream& out, const Summary& summary, std::vector<TargetCheck>& targets) {
    // Every cell is a ratio to this row, so without it the whole table is left out. Its own cell
    // shows 1.00x.
    const auto base = summary.nsPerPair(configName("rules", Kind::real, ruleText("floor", "saturate").c_str(), rulesL, rulesM));
    if (!base) return;
    out << "\n### Every rounding and overflow rule (RRR, fixed:20:15, L = " << rulesL << ", M = " << rulesM
        << "; ns per sample x pair, and the ratio to floor/saturate)\n\n| rounding |";
    for (const char* overflow : overflowNames) out << ' ' << overflow << " |";
    out << "\n|---|";
    for (size_t i = 0; i < std::size(overflowNames); ++i) out << "---|";
    out << '\n';
    for (const char* round : roundNames) {
        out << "| " << round << " |";
        for (const char* overflow : overflowNames) {
            const std::string text = ruleText(round, overflow);
            const auto t = summary.nsPerPair(configName("rules", Kind::real, text.c_str(), rulesL, rulesM));
            out << ' ' << (t ? fixedText(*t, 2) + " (" + ratioText(t, base) + ")" : "") << " |";
            if (t) targets.push_back({text + " vs floor/saturate", *t / *base, 2.0, "x"});
        }
        out << '\n';
    }
}

// Least squares of log t = c + a log M + b log P, and of log t = c + e log(M P).
void printGrowth(std::ostream& out, const Summary& summary) {
    out << "\n### Cost growth (RRR, fixed:16:15; ms per call)\n\n| M (down), L (across) |";
    for (int32_t L : growthL) out << ' ' << L << " |";
    out << "\n|---|";
    for (size_t i = 0; i < std::size(growthL); ++i) out << "---|";
    out << '\n';
    // Collected while the table is printed, so the fit uses exactly the cells that are filled in.
    std::vector<std::array<double, 3>> points;  // log M, log P, log t
    for (int32_t M : growthM) {
        out << "| " << M << " |";
        for (int32_t L : growthL) {
            const auto t = summary.seconds(configName("growth", Kind::real, fixed16.text, L, M));
            out << ' ' << (t ? fixedText(*t * 1e3, 3) : "") << " |";
            // Logarithms turn t = C * M^a * P^b into a sum that is linear in a and b, which is
            // what the fit below needs.
            if (t) points.push_back({std::log(double(M)), std::log(double(pairsOf(L))), std::log(*t)});
        }
        out << '\n';
    }
    // The model has three unknowns, c, a and b, so fewer than three points cannot fix them.
    if (points.size() < 3) return;
    // Normal equations of the two-regressor fit, solved by Cramer's rule on centred data.
    double mM = 0, mP = 0, mT = 0;
    // Subtracting the means removes the constant c, which leaves two equations in a and b. The
    // fitted constant itself is not printed.
    for (const auto& p : points) mM += p[0], mP += p[1], mT += p[2];
    const double n = static_cast<double>(points.size());
    mM /= n, mP /= n, mT /= n;
    double sMM = 0, sPP = 0, sMP = 0, sMT = 0, sPT = 0, sSS = 0, sST = 0;
    for (const auto& p : points) {
        // ds is the centred log(M * P), the sum of the two centred logarithms, and serves the fit
        // with a single exponent.
        const double dm = p[0] - mM, dp = p[1] - mP, dt = p[2] - mT, ds = dm + dp;
        sMM += dm * dm, sPP += dp * dp, sMP += dm * dp, sMT += dm * dt, sPT += dp * dt;
        sSS += ds * ds, sST += ds * dt;
    }
    const double det = sMM * sPP - sMP * sMP;
    // For a time exactly proportional to M * P, dt = dm + dp, so sMT = sMM + sMP and sPT = sPP +
    // sMP. The numerator then reduces to sMM * sPP - sMP * sMP, which is det, and a = 1; b comes
    // out as 1 in the same way.
    const double a = (sMT * sPP - sPT * sMP) / det;
    const double b = (sPT * sMM - sMT * sMP) / det;
    // The last exponent is the slope sST / sSS, with M and P forced to share one power. Comparing
    // it with a and b shows whether the cost grows alike in both.
    out << "\nFitted: time ~ M^" << fixedText(a, 3) << " x P^" << fixedText(b, 3)
        << "; as one power of M x P: exponent " << fixedText(sST / sSS, 3) << " (1 = linear).\n";
}

void printMemory(std::ostream& out, std::vector<TargetCheck>& targets) {
    out << "\n### Peak memory of one call (RSS growth in a fresh process, fixed:16:15, L = S = 64)\n\n";
    out << "| variant | mode | M | peak growth MB | outputs MB | growth - outputs, bytes/sample | "
           "trace allowance MB | growth / allowance |\n|---|---|---|---|---|---|---|---|\n";
    constexpr double numberBytes = sizeof(number);
    constexpr double MB = 1024.0 * 1024.0;
    auto row = [&](Kind kind, int32_t M, int32_t nOutputs) {
        const auto use = measureCallMemory(kind, 64, M, nOutputs, fixed16.text);
        // No measurement, no line: a probe that gives no result leaves a gap and does not stop the
        // summary.
        if (!use) return;
        const double growth = static_cast<double>(use->growthBytes);
        const double outputs = static_cast<double>(use->outputBytes);
        out << "| " << kindName(kind) << " | " << (nOutputs == 3 ? "trace" : "filter") << " | " << M
            << " | " << fixedText(growth / MB, 2) << " | " << fixedText(outputs / MB, 2) << " | "
            << fixedText((growth - outputs) / M, 1) << " | ";
        if (nOutputs == 3) {
            // A complex element counts as two numbers, one for each part.
            const double elementBytes = numberBytes * (kind == Kind::real ? 1 : 2);
            // Allows 1.5 times M + 1 states of 64 elements, plus the inputs and outputs. For M =
            // 10000 the first term is 1.5 * 10001 * 64 = 960096 elements.
            const double allowance = 1.5 * (M + 1.0) * 64 * elementBytes +
                                     static_cast<double>(use->inputBytes) + outputs;
            out << fixedText(allowance / MB, 2) << " | " << fixedText(growth / allowance, 2) << " |\n";
            std::ostringstream what;
            what << kindName(kind) << " trace mode peak memory, M=" << M;
            targets.push_back({what.str(), growth / allowance, 1.0, "x allowance"});
        } else {
            out << " | |\n";
        }
    };
    // Filter mode is measured over all growth sizes but has no target; the bytes per sample are
    // there to be read.
    for (int32_t M : growthM) row(Kind::real, M, 2);
    // Trace memory grows with 64 * M elements, so these rows stop at M = 10^5.
    for (int32_t M : {10000, 100000}) {
        row(Kind::real, M, 3);
        row(Kind::complex, M, 3);
    }
}

// The target table comes last because the printers before it fill the list. The memory probes also
// run from here, after all timed rows have finished.
void printSummary(std::ostream& out, const Summary& summary, const Options& options) {
    std::vector<TargetCheck> targets;
    printSpeedTable(out, summary, targets);
    printMpfrTable(out, summary, targets);
    printOtherTable(out, summary, targets);
    printRulesTable(out, summary, targets);
    printGrowth(out, summary);
    if (options.memory) printMemory(out, targets);
    out << "\n### Targets\n\n| target | measured | limit | status |\n|---|---|---|---|\n";
    for (const TargetCheck& t : targets) {
        out << "| " << t.what << " | " << fixedText(t.value, 2) << t.unit << " | " << fixedText(t.limit, 2)
            << t.unit << " | " << verdict(t.value, t.limit) << " |\n";
    }
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    // Every ratio here is to a baseline on one core, so brovatil runs on one thread too (unless
    // BROVATIL_THREADS says otherwise); brovatil_parallel_bench measures the calls on every core.
    setenv("BROVATIL_THREADS", "1", 0);
    // Checked before anything else is parsed. A process started with this flag does nothing but
    // the probe, so no registered rows or cached signals add to the memory it measures.
    if (argc > 1 && std::strcmp(argv[1], bench::memoryProbeFlag) == 0) {
        return bench::runMemoryProbe(argc, argv);
    }
    bench::Options options;
    std::vector<char*> rest;
    // Starts at 0, so rest[0] is the program name, which the benchmark library expects in first
    // place.
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kov_full") {
            options.full = true;
        } else if (arg == "--kov_no_memory") {
            options.memory = false;
        } else if (arg.rfind("--kov_markdown=", 0) == 0) {
            options.markdownPath = arg.substr(std::strlen("--kov_markdown="));
        } else if (arg == "--help" || arg == "-h") {
            std::printf(
                "brovatil_bench: speed of brovatil against hand-written baselines.\n"
                "  --kov_full            also the multiple-precision calls with M = 10^6 (minutes)\n"
                "  --kov_markdown=FILE   also write the summary tables to FILE\n"
                "  --kov_no_memory       skip the peak-memory measurements\n"
                "  --benchmark_filter=RE and the other --benchmark_* flags of Google Benchmark\n"
                "The summary lists only what ran.\n");
            return 0;
        } else {
            // Anything unknown is passed on; the library takes its own flags, and what is still
            // left over is reported below and ends the run with status 1.
            rest.push_back(argv[i]);
        }
    }
    // Repetitions of every row in a random order: the guest's speed drifts over a run, and a
    // ratio compares two rows, so their medians should sample the same stretch of it.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    const bool interleavingChosen = std::any_of(rest.begin(), rest.end(), [](const char* arg) {
        // 38 is the length of the flag name without its value, so a user's choice of either true
        // or false keeps the default from being added.
        return std::strncmp(arg, "--benchmark_enable_random_interleaving", 38) == 0;
    });
    // Goes right after the program name, ahead of the user's flags.
    if (!interleavingChosen) rest.insert(rest.begin() + 1, interleave);
    int restCount = static_cast<int>(rest.size());
    // Removes the flags it recognises from rest and lowers restCount, so the check on the next
    // line sees just the leftovers.
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
    bench::registerAll(options);
    // Colours only on a terminal, so that a log or a pipe stays plain text.
    bench::CollectingReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                              : benchmark::ConsoleReporter::OO_Tabular);
    // Runs the rows that match the filter and fills reporter.seconds, so the summary must not be
    // printed before this returns.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const bench::Summary summary(reporter.seconds);
    // Written to a string once and then copied to the console and the file. Both get the same
    // figures, and the memory probes run a single time.
    std::ostringstream text;
    bench::printSummary(text, summary, options);
    std::cout << text.str() << std::flush;
    if (!options.markdownPath.empty()) {
        std::ofstream file(options.markdownPath);
        file << text.str();
        // A path that cannot be opened leaves the stream failed, so it is caught here too. The
        // summary is already on the console by then, and the exit status tells a script that the
        // file is missing.
        if (!file) {
            std::fprintf(stderr, "could not write %s\n", options.markdownPath.c_str());
            return 1;
        }
    }
    benchmark::Shutdown();
    return 0;
}
