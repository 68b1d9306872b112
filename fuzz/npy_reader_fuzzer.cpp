// Fuzz target: the command's .npy reader. Any bytes must parse or raise FileError naming the file;
// a parsed array must be well formed and survive writing and reading back bit for bit.
#include <cstdint>
#include <string>
#include <string_view>

#include "array_io_checks.hpp"
#include "cli/array_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr const char* target = "npy reader fuzzer";
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    brovatil::cli::NumericArray array;
    try {
        array = brovatil::cli::parseNpy(bytes, "input.npy");
    } catch (const brovatil::cli::FileError& error) {
        if (!std::string_view(error.what()).starts_with("input.npy: ")) {
            fuzzing::failArray(target, std::string("message does not name the file: ") + error.what());
        }
        return 0;
    }
    fuzzing::checkWellFormed(target, array);
    const std::string written = brovatil::cli::formatNpy(array);
    const brovatil::cli::NumericArray again = brovatil::cli::parseNpy(written, "written.npy");
    if (!fuzzing::sameArray(array, again, true, true)) fuzzing::failArray(target, "written array reads back differently");
    return 0;
}
