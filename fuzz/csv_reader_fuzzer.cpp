// Fuzz target: the command's .csv reader. Any text must parse or raise FileError naming the file;
// a parsed array must be well formed and survive writing and reading back (NaNs keep their sign).
#include <cstdint>
#include <string>
#include <string_view>

#include "array_io_checks.hpp"
#include "cli/array_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr const char* target = "csv reader fuzzer";
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    brovatil::cli::NumericArray array;
    try {
        array = brovatil::cli::parseCsv(text, "input.csv");
    } catch (const brovatil::cli::FileError& error) {
        if (!std::string_view(error.what()).starts_with("input.csv: ")) {
            fuzzing::failArray(target, std::string("message does not name the file: ") + error.what());
        }
        return 0;
    }
    fuzzing::checkWellFormed(target, array);
    const std::string written = brovatil::cli::formatCsv(array);
    const brovatil::cli::NumericArray again = brovatil::cli::parseCsv(written, "written.csv");
    if (!fuzzing::sameArray(array, again, false, false)) fuzzing::failArray(target, "written array reads back differently");
    return 0;
}
