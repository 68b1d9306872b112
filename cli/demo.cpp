// brovatil demo: a Hilbert transformer in fixed point against ideal double precision; the guided
// part (search, designs, analyses, sweep, report) continues in the Python package.
#include "cli/demo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include "cli/commands.hpp"
#include "cli/plugin_locator.hpp"
#include "cli/python_command.hpp"
#include "runtime/error.hpp"

namespace brovatil::cli {

// Fills an odd-length antisymmetric impulse response from the outside in: each pass computes one
// tap left of the centre and mirrors it with the opposite sign. The centre tap and those at an
// even distance from it keep the initial 0. For length 7 the centre is 3, so n = 0 and n = 2 (k =
// -3 and -1) are computed, n = 1 is skipped, and taps 6 and 4 get the negated values. The length
// must be odd, or no tap sits at the centre; runDemoCommand checks that.
std::vector<double> hilbertTransformer(int64_t length, Window window) {
    std::vector<double> h(static_cast<size_t>(length), 0.0);
    const int64_t middle = (length - 1) / 2;
    const double span = static_cast<double>(length - 1);
    constexpr double pi = std::numbers::pi;
    for (int64_t n = 0; n < middle; ++n) {
        const int64_t k = n - middle;
        // k is negative here and the remainder of an odd one is -1, so the test compares with 0
        // rather than 1.
        if (k % 2 == 0) continue;
        const double phase = 2.0 * pi * static_cast<double>(n) / span;
        // The Blackman window is 0 at its ends; rounding would make that a tiny negative number.
        const double w = window == Window::hamming
                             ? 0.54 - 0.46 * std::cos(phase)
                             : std::max(0.0, 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase));
        if (w == 0.0) continue;  // +0, not the -0 that a negative k would give
        // With Hamming and length 7, n = 0 has w = 0.54 - 0.46 = 0.08 and k = -3, giving about
        // -0.017 here and +0.017 at tap 6.
        h[static_cast<size_t>(n)] = 2.0 / (pi * static_cast<double>(k)) * w;
        h[static_cast<size_t>(length - 1 - n)] = -h[static_cast<size_t>(n)];
    }
    return h;
}

namespace {

// A uniform double in [0, 1) from the top 53 bits: the standard distributions differ between
// libraries, the engine does not.
double uniform(std::mt19937_64& engine) { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

// Gives four significant digits, so 0.123456 becomes 0.1235. Meant for display only; values that
// must survive a round trip go through shortest instead.
std::string number6(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.4g", value);
    return buffer;
}

}  // namespace

// The same arguments repeat the same random draws, since the engine is seeded here and used
// nowhere else. The order of the draws is part of the result: reordering them changes the signal a
// given seed stands for.
GeneratedSignal testSignal(TestSignal kind, int64_t samples, double amplitude, uint64_t seed) {
    std::mt19937_64 engine(seed);
    constexpr double pi = std::numbers::pi;
    GeneratedSignal signal;
    signal.values.resize(static_cast<size_t>(samples));
    if (kind == TestSignal::sines) {
        constexpr int sines = 3;
        double frequency[sines], phase[sines];
        signal.description = "sum of 3 sines at";
        for (int i = 0; i < sines; ++i) {
            // The frequency lies in [0.05, 0.45), below the limit of 0.5 cycles per sample.
            // Frequency and phase are drawn in separate statements, which fixes which draw goes to
            // which.
            frequency[i] = 0.05 + 0.4 * uniform(engine);
            phase[i] = 2.0 * pi * uniform(engine);
            signal.description += (i == 0 ? " " : ", ") + number6(frequency[i]);
        }
        signal.description += " cycles/sample";
        for (int64_t n = 0; n < samples; ++n) {
            double sum = 0.0;
            for (int i = 0; i < sines; ++i) sum += std::sin(2.0 * pi * frequency[i] * static_cast<double>(n) + phase[i]);
            // Each sine gets a third of the amplitude, so the sum stays within the requested peak
            // even where all three crests coincide: 0.9 gives three sines of 0.3.
            signal.values[static_cast<size_t>(n)] = amplitude / sines * sum;
        }
    } else {
        constexpr double start = 0.02, stop = 0.48;
        const double phase = 2.0 * pi * uniform(engine);
        signal.description = "linear chirp from " + number6(start) + " to " + number6(stop) + " cycles/sample";
        const double length = static_cast<double>(std::max<int64_t>(samples, 1));
        for (int64_t n = 0; n < samples; ++n) {
            const double t = static_cast<double>(n);
            // The frequency at a sample is the derivative of the bracketed term, start + (stop -
            // start) * t / length; the 2 in the divisor cancels the one from differentiating t *
            // t. Halfway through, it is 0.02 + 0.46 / 2 = 0.25 cycles per sample.
            signal.values[static_cast<size_t>(n)] =
                amplitude * std::sin(2.0 * pi * (start * t + (stop - start) * t * t / (2.0 * length)) + phase);
        }
    }
    return signal;
}

// Ratio of the reference's energy to the energy of the difference, in decibels. `actual` must hold
// at least as many elements as `reference`, whose size drives the loop. For reference {1, 1} and
// actual {1, 0.9} the ratio is 2 / 0.01 = 200, about 23 dB.
double sqnrDecibels(const std::vector<double>& actual, const std::vector<double>& reference) {
    double signalPower = 0.0, noisePower = 0.0;
    for (size_t i = 0; i < reference.size(); ++i) {
        signalPower += reference[i] * reference[i];
        const double error = actual[i] - reference[i];
        noisePower += error * error;
    }
    // Identical signals, and two empty ones, would otherwise divide by zero; decibels() turns this
    // infinity into words.
    if (noisePower == 0.0) return INFINITY;
    return 10.0 * std::log10(signalPower / noisePower);
}

namespace {

std::string decibels(double value) {
    // Only positive infinity means equal signals. An all-zero reference with a nonzero error gives
    // negative infinity, which must not be reported as no difference.
    if (std::isinf(value) && value > 0) return "inf dB (no difference)";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f dB", value);
    return buffer;
}

NumericArray column(const std::vector<double>& values) {
    NumericArray array;
    array.rows = static_cast<int64_t>(values.size());
    array.columns = 1;
    array.oneDimensional = true;
    array.real = values;
    return array;
}

// Turns the HostError of a quantizer text that cannot be used into a UsageError, so that it counts
// as a command-line mistake. Other exceptions pass through unchanged.
QuantizerSet quantizersOrUsageError(const std::array<std::string, QuantizerSet::count>& texts,
                                    const QuantizerOptions& options) {
    try {
        QuantizerSet set = QuantizerSet::fromTexts(texts, options.className);
        set.asCalled = options.asCalled;
        return set;
    } catch (const kov::HostError& error) {
        throw UsageError(error.what());
    }
}

std::array<std::string, QuantizerSet::count> allNone() {
    std::array<std::string, QuantizerSet::count> texts;
    texts.fill("none");
    return texts;
}

// Runs one complete filtering of x by b with the given quantizers and returns just the output
// samples. `precision` is filled only when the caller passes a pointer.
std::vector<double> filterOnce(const kov::Plugin& plugin, const QuantizerSet& quantizers,
                               const std::vector<double>& b, const std::vector<double>& x,
                               RunPrecision* precision = nullptr) {
    FilterInput input;
    input.numerator = column(b);
    input.signal = column(x);
    // The default block size: the result is the same for any, and the memory stays one block's.
    FilterOutput output = filterInBlocks(plugin, quantizers, input);
    if (precision != nullptr) *precision = output.precision;
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // output would be copied.
    return std::move(output.y.real);
}

void printOverflowLocation(const OverflowLocation& where, int64_t samples) {
    // Without overflows there is no first or worst sample to name, so the location line is left
    // out.
    if (where.samplesWithOverflow == 0) {
        std::printf("  overflows (multiplicand, product, sum): none in %s\n", counted(samples, "sample").c_str());
        return;
    }
    std::printf("  overflows (multiplicand, product, sum): %lld in %lld of %s\n",
                static_cast<long long>(where.totalOverflows), static_cast<long long>(where.samplesWithOverflow),
                counted(samples, "sample").c_str());
    std::printf("  first at sample %lld, worst at sample %lld (%s)\n", static_cast<long long>(where.firstSample),
                static_cast<long long>(where.worstSample), counted(where.worstCount, "overflow").c_str());
}


}  // namespace

int runDemoCommand(const DemoOptions& options) {
    if (options.length < 3 || options.length % 2 == 0 || options.length > kov::maxArrayElements) {
        throw UsageError("--length: expected an odd filter length of at least 3, got " + std::to_string(options.length));
    }
    if (options.samples < 1 || options.samples > kov::maxArrayElements) {
        throw UsageError("--samples: expected 1 to " + std::to_string(kov::maxArrayElements) + " samples");
    }
    // Written as a negated comparison so that NaN is rejected too, since every comparison with NaN
    // is false.
    if (!(options.amplitude > 0.0) || !std::isfinite(options.amplitude)) {
        throw UsageError("--amplitude: expected a positive finite peak amplitude");
    }
    // The size is tested first because size() - 5 would wrap around for a shorter string. Six
    // characters are the least: one before the extension.
    if (options.report.size() < 6 || options.report.compare(options.report.size() - 5, 5, ".html") != 0) {
        throw UsageError("--report: expected a file name ending in .html, got '" + options.report + "'");
    }
    const Window window = options.window == "blackman" ? Window::blackman : Window::hamming;
    const TestSignal kind = options.signal == "chirp" ? TestSignal::chirp : TestSignal::sines;
    const std::string& className = options.quantizers.className;
    const QuantizerSet fixedPoint = quantizersOrUsageError(options.quantizers.texts, options.quantizers);
    std::array<std::string, QuantizerSet::count> narrowTexts = options.quantizers.texts;
    // Only the sum differs from the fixed-point set, so differences between those two runs come
    // from the accumulator's format.
    narrowTexts[QuantizerSet::sum] = options.narrowSum;
    QuantizerSet narrow;
    // The other five texts were already accepted for fixedPoint, so a failure here concerns the
    // narrow sum; that is why it is converted separately, with the option's name in front.
    try {
        narrow = QuantizerSet::fromTexts(narrowTexts, className);
        narrow.asCalled = options.quantizers.asCalled;
    } catch (const kov::HostError& error) {
        throw UsageError(std::string("--narrow-sum: ") + error.what());
    }

    const std::string pluginPath = locatePlugin(options.plugin);
    const kov::Plugin plugin(pluginPath);
    const std::vector<double> b = hilbertTransformer(options.length, window);
    const GeneratedSignal signal = testSignal(kind, options.samples, options.amplitude, options.seed);
    const std::vector<double>& x = signal.values;

    // Ideal: the designed coefficients and the generated signal in double precision.
    const std::vector<double> ideal = filterOnce(plugin, quantizersOrUsageError(allNone(), options.quantizers), b, x);
    // The same quantized coefficients in double precision: the filter the fixed-point design approximates.
    std::array<std::string, QuantizerSet::count> coefficientOnly = allNone();
    coefficientOnly[QuantizerSet::coefficient] = options.quantizers.texts[QuantizerSet::coefficient];
    // This middle reference splits the total error: the fixed-point output against it shows what
    // signal and arithmetic quantization cost, and it against the ideal output shows what rounding
    // the coefficients costs.
    const std::vector<double> quantizedCoefficients =
        filterOnce(plugin, quantizersOrUsageError(coefficientOnly, options.quantizers), b, x);
    RunPrecision fixedPrecision;
    const std::vector<double> fixed = filterOnce(plugin, fixedPoint, b, x, &fixedPrecision);

    NumericArray quantizedB = column(b);
    // Works in place on a copy, as b must keep the designed values for the comparison below and
    // for the trace run. The quantizer is a new one made from the same text, not the one in
    // fixedPoint, whose statistics are printed later.
    quantizeValues(quantizedB, *kov::makeQuantizer(fixedPoint[QuantizerSet::coefficient].text()));
    double largestCoefficient = 0.0, largestCoefficientError = 0.0;
    for (size_t n = 0; n < b.size(); ++n) {
        largestCoefficient = std::max(largestCoefficient, std::fabs(b[n]));
        largestCoefficientError = std::max(largestCoefficientError, std::fabs(quantizedB.real[n] - b[n]));
    }

    std::printf("brovatil demo\n");
    std::printf("  filter:  Hilbert transformer, %lld taps, %s window; the plug-in reads the first %lld coefficients\n",
                static_cast<long long>(options.length), window == Window::hamming ? "Hamming" : "Blackman",
                static_cast<long long>((options.length + 1) / 2));
    std::printf("  signal:  %lld samples, %s, peak amplitude %s, seed %llu\n", static_cast<long long>(options.samples),
                signal.description.c_str(), shortest(options.amplitude).c_str(),
                static_cast<unsigned long long>(options.seed));
    std::printf("  plug-in: %s\n\n", pluginPath.c_str());

    std::printf("Coefficients in %s: largest |b| %s, largest rounding error %s\n",
                fixedPoint[QuantizerSet::coefficient].text().c_str(), number6(largestCoefficient).c_str(),
                number6(largestCoefficientError).c_str());
    std::printf("Fixed point against double precision:\n");
    std::printf("  SQNR against the ideal filter:                       %s\n", decibels(sqnrDecibels(fixed, ideal)).c_str());
    std::printf("  SQNR against the quantized coefficients in double:   %s\n",
                decibels(sqnrDecibels(fixed, quantizedCoefficients)).c_str());
    std::printf("  SQNR of the quantized coefficients alone:            %s\n",
                decibels(sqnrDecibels(quantizedCoefficients, ideal)).c_str());
    std::printf("  %s", precisionLine(fixedPrecision).c_str());
    std::fputs(statisticsTable(fixedPoint).c_str(), stdout);

    FilterInput narrowInput;
    narrowInput.numerator = column(b);
    narrowInput.signal = column(x);
    // Uses the same b and x as the runs above, so its SQNR can be compared directly with theirs.
    // Tracing also yields the step counts from which locateOverflows finds the samples concerned.
    const TraceOutput trace = traceInBlocks(plugin, narrow, narrowInput);
    std::printf("\nNarrow accumulator, sum %s (trace mode):\n", narrow[QuantizerSet::sum].text().c_str());
    std::printf("  SQNR against the ideal filter:                       %s\n",
                decibels(sqnrDecibels(trace.y.real, ideal)).c_str());
    printOverflowLocation(locateOverflows(trace.stepCounts), options.samples);
    std::fputs(statisticsTable(narrow).c_str(), stdout);

    if (options.summaryOnly) return 0;
    // The guided part in the Python package: the narrowest sum by bisection, a design on SciPy, the
    // analyses, the proven headroom, a sweep, and the report. It replaces this process.
    std::vector<std::string> guided = {"demo",      "--length",  std::to_string(options.length),
                                       "--window",  options.window, "--signal", options.signal,
                                       "--samples", std::to_string(options.samples),
                                       "--seed",    std::to_string(options.seed),
                                       "--amplitude", shortest(options.amplitude), "--report", options.report};
    // Each role name doubles as an option name, so the loop passes all six formats on as option
    // and value pairs. The texts come from the parsed set rather than from the command line.
    for (int role = 0; role < QuantizerSet::count; ++role) {
        guided.push_back(std::string("--") + QuantizerSet::roleNames[role]);
        guided.push_back(fixedPoint[static_cast<QuantizerSet::Role>(role)].text());
    }
    if (options.quantizers.asCalled) guided.push_back("--as-called");
    // No return statement follows, so this call must not come back: it has to replace the process
    // or leave by an exception.
    execPythonCommand(guided, pluginPath);
}

}  // namespace brovatil::cli
