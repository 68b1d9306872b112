// The brovatil command: filter, trace and demo, parsed with CLI11; sweep and report run by the Python package.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>

#include "cli/array_io.hpp"
#include "cli/code_options.hpp"
#include "cli/commands.hpp"
#include "cli/output_file.hpp"
#include "cli/plugin_locator.hpp"
#include "cli/python_command.hpp"
#include "runtime/call_control.hpp"
#include "runtime/error.hpp"
#include "runtime/quantizers.hpp"

#ifndef BROVATIL_VERSION
// Reached only when the build passes no BROVATIL_VERSION of its own; this text is then what
// --version prints.
#define BROVATIL_VERSION "unknown"
#endif

namespace {

using namespace brovatil::cli;

// Covers runs that started but did not finish: a host error, lack of memory, other exceptions,
// Python that would not start, and output that could not be written.
constexpr int exitFailed = 1;
// Replaces CLI11's own nonzero codes, and is also returned for an unknown command and for a
// UsageError thrown by a command.
constexpr int exitUsage = 2;

// A quantizer text the host parses, or the host's message saying what is allowed.
std::string validQuantizerText(const std::string& text) {
    // CLI11 takes an empty string from a check as acceptance and other text as the error message.
    // The parsed format is dropped, because the options keep the text itself; parsing here only
    // makes a bad format fail before a command starts.
    try {
        kov::parseQuantizerFormat(text);
        return {};
    } catch (const kov::HostError& error) {
        return error.what();
    }
}

// A file name ending in .npy or .csv, or in the extension of a code file.
std::string validFileName(const std::string& path) {
    // Code file extensions are tried first, so formatOfPath judges only the remaining names. Just
    // the name is examined, not whether the file exists, which lets the same check serve inputs
    // and outputs.
    if (isCodeFileName(path)) return {};
    try {
        formatOfPath(path);
        return {};
    } catch (const FileError& error) {
        return error.what();
    }
}

// Indexed by QuantizerSet::Role in step with roleNames, so a change of order there must be made
// here too: entry 0 describes --coefficient and entry 5 describes --sum.
constexpr const char* quantizerHelp[QuantizerSet::count] = {
    "coefficient quantizer (slot q3): rounds the numerator before the call",
    "input quantizer (slot q4): rounds the signal before the call",
    "output quantizer (slot q5): rounds Y after the call",
    "multiplicand quantizer (slot q6): the second operand of every multiplication",
    "product quantizer (slot q7): every partial product",
    "sum quantizer (slot q8): every fold, sum and accumulation",
};

// CLI11 keeps references to the fields of `options` and fills them during the parse, so the object
// must outlive `command`'s parsing. Defaults shown in the help are captured here, which means they
// have to be in place before this call.
void addQuantizerOptions(CLI::App& command, QuantizerOptions& options) {
    const char* group = "Quantizers (MODE[:W:F|E][:ROUND][:OVERFLOW], e.g. fixed:16:15, ufixed:8:8:nearest:wrap, "
                        "float:16:5, single, double, none)";
    // Option names are built from roleNames, so role 3 becomes --multiplicand and writes texts[3].
    for (int role = 0; role < QuantizerSet::count; ++role) {
        command
            .add_option(std::string("--") + QuantizerSet::roleNames[role], options.texts[role], quantizerHelp[role])
            ->type_name("FORMAT")
            ->capture_default_str()
            ->check(CLI::Validator(validQuantizerText, ""))
            ->group(group);
    }
    command
        .add_option("--quantizer-class", options.className,
                    "class name the quantizer objects carry")
        ->capture_default_str()
        ->check(CLI::IsMember(std::vector<std::string>(std::begin(kov::quantizerClassNames),
                                                        std::end(kov::quantizerClassNames))))
        ->group(group);
    command
        .add_flag("--as-called", options.asCalled,
                  "run at the working precision of the six quantizers alone, as the entry point does "
                  "when called directly: a value that needs more bits is rounded to nearest before it "
                  "is quantized (default: the precision at which every step is exact)")
        ->group(group);
}

void addPluginOption(CLI::App& command, std::string& plugin) {
    command.add_option("--plugin", plugin,
                       "plug-in to run (default: $BROVATIL_PLUGIN, else brovatil.so beside the command's ../lib or "
                       "../lib/brovatil, else the installed one)")
        ->type_name("PATH");
}

// from_chars skips no spaces and takes no plus sign, and the test on `end` refuses trailing
// characters: "64k" stops at the k and fails. A number beyond 64 bits sets `error`, and "0" or
// "-5" parses but fails the lower bound.
std::string positiveCount(const std::string& text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1) {
        return "expected a positive whole number of samples, got " + text;
    }
    return {};
}

// Parses like positiveCount but adds the upper bound kov::maxCallThreads. Since 0 is refused here,
// the automatic choice of threads is had by leaving the option out, not by passing 0.
std::string threadCount(const std::string& text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > kov::maxCallThreads) {
        return "expected a whole number of threads from 1 to " + std::to_string(kov::maxCallThreads) + ", got " +
               text;
    }
    return {};
}

// A seed of the test signal: a whole number that fits the generator's 64 bits, with nothing
// clamped or wrapped.
std::string validSeed(const std::string& text) {
    // An unsigned target makes from_chars refuse a minus sign, so "-1" is an error and does not
    // wrap to the largest value; 18446744073709551616 is one too many and is reported as out of
    // range. CLI11 runs this on the raw text, before its own conversion to a number.
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return "expected a whole number from 0 to 18446744073709551615, got " + text;
    }
    return {};
}

// Standard output is flushed at the end and its errors reported: a summary or help text that did
// not reach its file (a full disk, a closed pipe) is a failed run.
int withStandardOutputChecked(int status) {
    // Cleared so that a stale code from earlier work is not given as the cause. ferror also
    // catches a write that failed before this flush; the flush may then succeed with errno still
    // 0, and the message leaves the reason out.
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::fprintf(stderr, "brovatil: cannot write to standard output%s%s\n", errno != 0 ? ": " : "",
                 errno != 0 ? std::strerror(errno) : "");
    // A failed write overrides the status of the command, even when that was already a usage
    // error.
    return exitFailed;
}

// Holds what filter and trace have in common; each passes its own FilterOptions, which must stay
// alive until the parse is over. Options that belong to one of them, such as --zf or --history,
// are added by the caller.
void addFilterOptions(CLI::App& command, FilterOptions& options) {
    const auto fileName = CLI::Validator(validFileName, "");
    command.add_option("numerator", options.numeratorPath, "filter coefficients, a vector of L values (.npy or .csv)")
        ->required()
        ->type_name("NUMERATOR")
        ->check(fileName);
    command.add_option("signal", options.signalPath, "signal: M samples (rows) by N channels (columns)")
        ->required()
        ->type_name("SIGNAL")
        ->check(fileName);
    command.add_option("--zi", options.ziPath, "initial state, L rows by N columns (default: zeros)")
        ->type_name("FILE")
        ->check(fileName);
    command.add_option("-o,--out", options.yPath, "write the output Y, with the shape of the signal")
        ->type_name("FILE")
        ->check(fileName);
    addQuantizerOptions(command, options.quantizers);
    command.add_option("--block-size", options.blockSize, "samples per call of the plug-in; the result does not depend on it")
        ->capture_default_str()
        ->check(CLI::Validator(positiveCount, ""));
    command
        .add_option("--threads", options.threads,
                    "threads each call filters on, channels and blocks of samples side by side (default: "
                    "$BROVATIL_THREADS, else every core); the result does not depend on it")
        ->type_name("N")
        ->check(CLI::Validator(threadCount, ""));
    addPluginOption(command, options.plugin);
    command.add_flag("-q,--quiet", options.quiet, "no progress bar and no summary");
}

// The subcommand being parsed, if any, names the help to read.
std::string oneLineFailure(const CLI::App* app, const CLI::Error& error) {
    // For a mistake in the arguments of filter the line reads "brovatil filter: ... (see 'brovatil
    // filter --help')"; if no subcommand was recognized, it points to the help of the whole
    // command.
    std::string name = app->get_name();
    const auto parsed = app->get_subcommands();
    if (!parsed.empty()) name += " " + parsed.front()->get_name();
    return name + ": " + error.what() + " (see '" + name + " --help')\n";
}


// The subcommands that the Python package runs; returns only when it cannot be started.
int runInPython(const std::vector<std::string>& arguments) {
    // Stays empty when the lookup throws, and is handed on in that state.
    std::string plugin;
    try {
        plugin = locatePlugin("");
    } catch (const std::runtime_error&) {
        // The package then uses the plug-in it was built with, or says that it finds none.
    }
    try {
        execPythonCommand(arguments, plugin);
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "brovatil: %s\n", error.what());
    }
    // Reached after the message above, so a Python package that cannot be started counts as a
    // failed run and not as a usage error.
    return exitFailed;
}

}  // namespace

// Declares the whole command line, hands sweep and report to Python before parsing, then lets
// CLI11 fill the option structs and runs the chosen command. Exceptions end here as a message on
// standard error and an exit status. The option structs are locals of this function because CLI11
// writes into them by reference.
static int parseAndRun(int argc, char** argv) {
    // Comes first so that the handlers are in place before a command creates a temporary output
    // file. It also ignores SIGPIPE, so writing to a closed pipe returns an error that can be
    // reported instead of ending the process.
    installInterruptCleanup();
    CLI::App app{"Bit-true simulator of quantized antisymmetric FIR filters.", "brovatil"};
    app.set_version_flag("--version", BROVATIL_VERSION);
    // Exactly one subcommand must be given, which the dispatch at the end relies on.
    app.require_subcommand(1);
    // CLI11 calls this function for parse errors, from app.exit below.
    app.failure_message(oneLineFailure);
    app.footer(
        "Files are .npy (float64 or complex128, 1-D or 2-D) or .csv (one row per line, channels as columns, complex "
        "as a+bj); codes of a fixed-point format also .hex/.mem and .bin text (see the Codes options).\n"
        "Exit status: 0 done, 1 the plug-in or a write failed (compare: a mismatch), 2 bad arguments or input files.");

    FilterOptions filterOptions;
    CLI::App* filter = app.add_subcommand("filter", "filter a signal file through the quantized antisymmetric FIR");
    addFilterOptions(*filter, filterOptions);
    filter->add_option("--zf", filterOptions.zfPath, "write the final state, L rows by N columns (a --zi for the next run)")
        ->type_name("FILE")
        ->check(CLI::Validator(validFileName, ""));

    FilterOptions traceOptions;
    CLI::App* trace = app.add_subcommand(
        "trace", "filter channel 0 sample by sample, recording its state and the overflows of every sample");
    addFilterOptions(*trace, traceOptions);
    trace->add_option("--history", traceOptions.historyPath,
                      "write the state history of channel 0, L rows by M+1 columns (column 0 the initial state)")
        ->type_name("FILE")
        ->check(CLI::Validator(validFileName, ""));
    trace->add_option("--counts", traceOptions.countsPath,
                      "write the overflows of the multiplicand, product and sum quantizers per sample, M by 1")
        ->type_name("FILE")
        ->check(CLI::Validator(validFileName, ""));

    addCodeOptions(*filter, filterOptions, false);
    addCodeOptions(*trace, traceOptions, true);
    CompareOptions compareOptions;
    CLI::App* compare = addCompareCommand(app, compareOptions);

    DemoOptions demoOptions;
    CLI::App* demo = app.add_subcommand(
        "demo", "design a Hilbert transformer and compare it in fixed point with ideal double precision");
    demo->add_option("--length", demoOptions.length, "filter length, odd, at least 3")->capture_default_str();
    demo->add_option("--window", demoOptions.window, "window of the design")
        ->capture_default_str()
        ->check(CLI::IsMember({"hamming", "blackman"}));
    demo->add_option("--signal", demoOptions.signal, "test signal")
        ->capture_default_str()
        ->check(CLI::IsMember({"sines", "chirp"}));
    demo->add_option("--samples", demoOptions.samples, "length of the test signal")->capture_default_str();
    demo->add_option("--seed", demoOptions.seed, "seed of the test signal's frequencies and phases")
        ->capture_default_str()
        ->check(CLI::Validator(validSeed, ""));
    demo->add_option("--amplitude", demoOptions.amplitude, "peak amplitude of the test signal")->capture_default_str();
    addQuantizerOptions(*demo, demoOptions.quantizers);
    demo->add_option("--narrow-sum", demoOptions.narrowSum, "the deliberately narrow sum quantizer of the trace run")
        ->type_name("FORMAT")
        ->capture_default_str()
        ->check(CLI::Validator(validQuantizerText, ""));
    demo->add_option("--report", demoOptions.report, "the HTML report to write")
        ->type_name("FILE.html")
        ->capture_default_str();
    demo->add_flag("--summary-only", demoOptions.summaryOnly,
                   "stop after the summary: no search, guided analysis or report (needs no Python package)");
    addPluginOption(*demo, demoOptions.plugin);

    // The Python package parses and runs these itself, help included; listed here for --help.
    app.add_subcommand("sweep",
                       "run every combination of word lengths against the ideal filter, or search the narrowest by "
                       "bisection (runs the Python package; see 'brovatil sweep --help')")
        ->allow_extras();
    app.add_subcommand("report",
                       "write an HTML report with figures: responses, error, overflows, headroom, sweep (runs the "
                       "Python package; see 'brovatil report --help')")
        ->allow_extras();
    // Only the first argument is looked at. This has to happen before app.parse, which would
    // otherwise answer --help itself. The arguments are passed on from the subcommand's name:
    // "brovatil sweep --help" gives "sweep" and "--help".
    if (argc > 1 && (std::strcmp(argv[1], "sweep") == 0 || std::strcmp(argv[1], "report") == 0)) {
        return runInPython(std::vector<std::string>(argv + 1, argv + argc));
    }

    // CLI11 would call an unknown word a missing subcommand.
    if (argc > 1 && argv[1][0] != '-' && std::strcmp(argv[1], "filter") != 0 && std::strcmp(argv[1], "trace") != 0 &&
        std::strcmp(argv[1], "demo") != 0 && std::strcmp(argv[1], "compare") != 0) {
        // Arguments starting with '-' do not get here, so --help and --version still reach CLI11.
        std::fprintf(stderr,
                     "brovatil: unknown command '%s'; expected filter, trace, compare, demo, sweep or report (see "
                     "'brovatil --help')\n",
                     argv[1]);
        return exitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version go through stdout's buffer like every other output, to be checked with it.
        std::ostringstream out;
        // CLI11 also reports --help and --version by throwing, with status 0. Their text goes to
        // `out`, while real errors go straight to standard error.
        const int status = app.exit(error, out, std::cerr);
        std::fputs(out.str().c_str(), stdout);
        // CLI11 has different nonzero codes for different kinds of mistake; they are folded into
        // the single status the footer promises.
        return status == 0 ? 0 : exitUsage;
    }

    // The handlers go from specific to general. std::exception must stay last: std::bad_alloc
    // derives from it and would otherwise lose its own message.
    try {
        if (filter->parsed()) return runFilterCommand(filterOptions);
        if (trace->parsed()) return runTraceCommand(traceOptions);
        if (compare->parsed()) return runCompareCommand(compareOptions);
        // Needs no test of its own: one subcommand is required, and the other possibilities have
        // been dealt with above.
        return runDemoCommand(demoOptions);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "brovatil: %s\n", error.what());
        return exitUsage;
    } catch (const kov::HostError& error) {
        std::fprintf(stderr, "Error: %s\n", error.what());
        return exitFailed;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "brovatil: out of memory\n");
        return exitFailed;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brovatil: %s\n", error.what());
        return exitFailed;
    }
}

int main(int argc, char** argv) {
    // Held until the end (the outputs are small), so that a write error is seen with its cause.
    if (isatty(1) != 1) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    // The argument is evaluated first, so the flush covers everything the command printed. Output
    // added after this call would escape the check.
    return withStandardOutputChecked(parseAndRun(argc, argv));
}
