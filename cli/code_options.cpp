// Command-line options of the command's work on codes.
#include "cli/code_options.hpp"

#include "cli/codes_io.hpp"
#include "runtime/codes.hpp"
#include "runtime/error.hpp"

namespace brovatil::cli {
namespace {

// Declares the command-line options for codes and binds them to fields of FilterOptions and
// CompareOptions, which CLI11 fills during parsing; the option objects therefore have to outlive
// the parse. Format texts and file extensions are checked by validators that return an empty
// string for good input and the message otherwise, so those mistakes surface before any file is
// opened. addCodeOptions looks up the file options its format options depend on, which means that
// --zi, --out and, for filter, --zf have to be added to the command first. This text is the shared
// group name, under which help lists the options together.
constexpr const char* codesGroup =
    "Codes (FORMAT a fixed or ufixed quantizer text: a file then holds the stored integers k of its values "
    "k * 2^-F; .npy of integers, .csv of integers, .hex/.mem and .bin text as for $readmemh/$readmemb)";

// The parsed format is thrown away, as only success or failure counts here. The option keeps its
// text, which is parsed again when the command runs.
std::string validCodeFormat(const std::string& text) {
    try {
        kov::parseCodeFormat(text);
        return {};
    } catch (const std::exception& error) {
        return error.what();
    }
}

// A code format option, which means nothing without the file option it describes.
void addCodesOption(CLI::App& command, const std::string& name, std::string& target, const std::string& help,
                    const std::string& fileOption) {
    // The empty validator description keeps help at plain FORMAT, since CLI11 appends a
    // description to the type name when there is one.
    CLI::Option* option =
        command.add_option(name, target, help)->type_name("FORMAT")->check(CLI::Validator(validCodeFormat, ""))->group(
            codesGroup);
    // CLI11 then rejects the format option when its file option is absent. get_option throws for
    // an unknown name, hence the required order of registration.
    if (!fileOption.empty()) option->needs(command.get_option(fileOption));
}

// One check serves both directions. Writing accepts any kind the extension maps to, reading only
// those isReadableCodeFile allows: "rom.coe" is fine for --write-coefficients but refused as an
// input of compare.
std::string validFileOf(const std::string& path, bool readable) {
    const std::optional<CodeFileKind> kind = codeFileKindOfPath(path);
    if (!kind || (readable && !isReadableCodeFile(*kind))) {
        return path + ": unknown file type; expected .npy, .csv, .hex, .mem or .bin" +
               (readable ? std::string() : std::string(", .coe, .mif, .c or .h"));
    }
    return {};
}

}  // namespace

bool isCodeFileName(const std::string& path) {
    const std::optional<CodeFileKind> kind = codeFileKindOfPath(path);
    // .npy and .csv are left out because they can hold plain values as well, so their name alone
    // does not show that codes are meant. An unknown extension gives false.
    return kind && *kind != CodeFileKind::npy && *kind != CodeFileKind::csv;
}

void addCodeOptions(CLI::App& command, FilterOptions& options, bool trace) {
    // NUMERATOR and SIGNAL get an empty file option and so no dependency, unlike the formats below
    // that describe an optional file.
    addCodesOption(command, "--numerator-codes", options.numeratorCodes, "NUMERATOR holds codes of FORMAT", "");
    addCodesOption(command, "--signal-codes", options.signalCodes, "SIGNAL holds codes of FORMAT", "");
    addCodesOption(command, "--zi-codes", options.ziCodes, "the --zi file holds codes of FORMAT", "--zi");
    addCodesOption(command, "--output-codes", options.yCodes,
                   "write Y (-o) as codes of FORMAT; every value must be one (see --output)", "--out");
    if (!trace) addCodesOption(command, "--zf-codes", options.zfCodes, "write --zf as codes of FORMAT", "--zf");
    command
        .add_option("--write-coefficients", options.coefficientsPath,
                    "write the coefficients after the coefficient quantizer as its codes: a ROM image (.coe, .mif), "
                    "a C array (.c, .h) or a code file (.hex, .mem, .bin, .csv, .npy)")
        ->type_name("FILE")
        ->check(CLI::Validator([](const std::string& path) { return validFileOf(path, false); }, ""))
        ->group(codesGroup);
    if (trace) {
        // The pointer is kept so that --samples can be tied to --dump; a range without a dump is
        // then a parse error. The dump path gets no extension check, as its content is CSV under
        // any name.
        CLI::Option* dump = command
            .add_option("--dump", options.dumpPath,
                        "write every intermediate of channel 0 as CSV: per sample and tap the fold, the multiplicand "
                        "after quantizing, the product and the running sum, each as value, code and overflow flag")
            ->type_name("FILE")
            ->group(codesGroup);
        command
            .add_option("--samples", options.dumpSamples,
                        "the samples of --dump, A:B as a Python slice (A included, B excluded; either may be left out)")
            ->type_name("A:B")
            ->capture_default_str()
            ->needs(dump)
            ->group(codesGroup);
    }
}

// Only fills `options`; running the comparison is left to the caller, once parsing is done.
CLI::App* addCompareCommand(CLI::App& app, CompareOptions& options) {
    CLI::App* compare = app.add_subcommand(
        "compare", "compare an RTL output with brovatil's, code by code; exit 0 all match, 1 not, 2 bad input");
    // Both positional files share this check, so an unsupported extension is reported while
    // parsing.
    const auto readable = CLI::Validator([](const std::string& path) { return validFileOf(path, true); }, "");
    compare->add_option("rtl", options.rtlPath, "the RTL output: codes (.hex, .mem, .bin, .csv or an integer .npy)")
        ->required()
        ->type_name("RTL")
        ->check(readable);
    compare->add_option("golden", options.goldenPath, "brovatil's output: codes, or values (.npy or .csv)")
        ->required()
        ->type_name("GOLDEN")
        ->check(readable);
    compare->add_option("--codes", options.codes, "the format of the codes, e.g. fixed:24:20")
        ->required()
        ->type_name("FORMAT")
        ->check(CLI::Validator(validCodeFormat, ""));
    // Kept as text because it is either a number or the word auto. It has no check here;
    // runCompareCommand validates it, so "abc" or "-1" fails there.
    compare->add_option("--latency", options.latency,
                        "samples the RTL output lags GOLDEN by (rtl[i + N] against golden[i]), or auto: the lag in "
                        "0..--max-latency with the most matches")
        ->type_name("N|auto")
        ->capture_default_str();
    compare->add_option("--max-latency", options.maxLatency, "the largest lag --latency auto tries")
        ->capture_default_str();
    // runCompareCommand treats any word but codes and values as auto, so this membership check is
    // what catches a misspelled one.
    compare->add_option("--golden", options.golden,
                        "what GOLDEN holds; auto: an integer .npy or a CSV of integers holds codes, a float .npy or "
                        "any other CSV values, hex and binary text codes")
        ->capture_default_str()
        ->check(CLI::IsMember({"auto", "codes", "values"}));
    compare->add_option("--show", options.shown, "how many mismatches to list")->capture_default_str();
    return compare;
}

}  // namespace brovatil::cli
