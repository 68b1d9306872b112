// Fuzz target: the command's code readers (integer .npy, CSV of integers, hex and binary text).
// Input layout: byte 0 picks the reader (bits 0-1: npy, csv, hex, binary) and the signedness (bit
// 2: ufixed), bytes 1-2 the word length (1 + value % 256), byte 3 the fraction length (signed);
// the rest is the file. Any file must parse or raise FileError naming the file in one line; parsed
// codes must be well formed, survive writing in the same form and reading back, and for words of
// 53 bits and less survive the trip through their values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "byte_reader.hpp"
#include "cli/codes_io.hpp"

namespace {

constexpr const char* target = "codes reader fuzzer";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", target, what.c_str());
    std::abort();
}

bool samePatterns(const brovatil::cli::CodeMatrix& a, const brovatil::cli::CodeMatrix& b) {
    if (a.rows != b.rows || a.columns != b.columns || a.codes.size() != b.codes.size()) return false;
    for (size_t i = 0; i < a.codes.size(); ++i) {
        if (!a.codes.same(i, b.codes, i)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brovatil::cli;
    fuzzing::ByteReader reader(data, size);
    const uint8_t choice = reader.byte();
    const kov::CodeFormat format{(choice & 4) == 0, 1 + reader.u16() % 256, static_cast<int8_t>(reader.byte())};
    const std::string_view file = reader.rest();
    const CodeFileKind kinds[] = {CodeFileKind::npy, CodeFileKind::csv, CodeFileKind::hex, CodeFileKind::binary};
    const char* names[] = {"input.npy", "input.csv", "input.hex", "input.bin"};
    const CodeFileKind kind = kinds[choice & 3];
    const std::string name = names[choice & 3];

    const auto parse = [&](std::string_view content, const std::string& fileName) {
        switch (kind) {
            case CodeFileKind::npy: return parseCodeNpy(content, fileName, format);
            case CodeFileKind::csv: return parseCodeCsv(content, fileName, format);
            case CodeFileKind::hex: return parseCodeText(content, fileName, format, 16);
            default: return parseCodeText(content, fileName, format, 2);
        }
    };
    CodeMatrix codes;
    try {
        codes = parse(file, name);
    } catch (const FileError& error) {
        const std::string_view message = error.what();
        if (!message.starts_with(name + ": ")) fail("message does not name the file: " + std::string(message));
        if (message.find('\n') != std::string_view::npos) {
            fail("message of more than one line: " + std::string(message));
        }
        return 0;
    }
    if (codes.rows < 0 || codes.columns < 0 || static_cast<size_t>(codes.rows * codes.columns) != codes.codes.size()) {
        fail("codes of the wrong count for their shape");
    }
    const size_t limbs = format.limbs();
    const int32_t topBits = format.wordLength % 64;
    for (size_t i = 0; i < codes.codes.size() && topBits != 0; ++i) {
        if ((codes.codes.pattern(i)[limbs - 1] >> topBits) != 0) fail("a pattern has bits above the word length");
    }
    if (kind != CodeFileKind::npy || format.wordLength <= 64) {
        const CodeMatrix again = parse(formatCodes(codes, kind, name), "written");
        if (!samePatterns(codes, again)) fail("written codes read back differently");
    }
    if (format.wordLength <= 53) {
        const CodeMatrix back = codesOfValues(valuesOfCodes(codes), format, "values");
        if (!samePatterns(codes, back)) fail("codes change on the trip through their values");
    }
    return 0;
}
