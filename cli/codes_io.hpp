// Code files: the integer test vectors an RTL testbench reads and writes (.npy of integers, CSV of
// integers, $readmemh/$readmemb hex and binary text), and ROM images of coefficients (.coe, .mif,
// a C array).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/array_io.hpp"
#include "runtime/codes.hpp"

namespace brovatil::cli {

// Whether codes can be read from such a file (.coe, .mif and C arrays are written only).
bool isReadableCodeFile(CodeFileKind kind);

// Codes as a file holds them: rows by columns, column-major like NumericArray.
struct CodeMatrix {
    kov::CodeArray codes;
    int64_t rows = 0;
    int64_t columns = 0;
    bool oneDimensional = false;
};

// Parsers of a whole file's content; `name` is the file name of messages, which also give the
// line (or element) and the value. Every code is checked against `format`; none is wrapped.
// .npy: dtypes int8 to int64 and uint8 to uint64 (either byte order), 1-D or 2-D, the integers
// being the codes themselves. CSV: rows of comma-separated decimal integers, blank lines and lines
// starting with '#' skipped. Hex and binary text ($readmemh, $readmemb): values separated by white
// space, each the stored pattern of at most W bits with an optional 0x (hex) or 0b (binary) prefix
// and underscores between digits; comments // ..., /* ... */ and # ...; one column.
CodeMatrix parseCodeNpy(std::string_view bytes, const std::string& name, const kov::CodeFormat& format);
CodeMatrix parseCodeCsv(std::string_view text, const std::string& name, const kov::CodeFormat& format);
CodeMatrix parseCodeText(std::string_view text, const std::string& name, const kov::CodeFormat& format, int base);
// Reads the file at `path` by its extension; raises FileError.
CodeMatrix readCodes(const std::string& path, const kov::CodeFormat& format);

// The content of a code file of `kind`: .npy as the narrowest integer dtype holding W bits (64 at
// most), CSV as decimal codes, hex and binary text as patterns padded to the word length, one per
// line. .coe, .mif and C arrays hold one column (a ROM image); `name` is the file name of messages
// and gives the C array its identifier.
std::string formatCodes(const CodeMatrix& codes, CodeFileKind kind, const std::string& name);

// Values <-> codes. codesOfValues raises FileError naming `name`, the element (row, column, from
// 0) and the value, when a value is not exactly a code of the format.
NumericArray valuesOfCodes(const CodeMatrix& codes);
CodeMatrix codesOfValues(const NumericArray& values, const kov::CodeFormat& format, const std::string& name);

// A quantizer text as a code format; raises FileError quoting `option` when it is not one.
kov::CodeFormat codeFormatOption(const std::string& text, const std::string& option);

// An input of the command: values from a .npy or .csv file when `codesText` is empty, else codes of
// that format from any readable code file, turned into values.
NumericArray readValuesOrCodes(const std::string& path, const std::string& codesText, const std::string& option);
// Checks an output's name before any work: a code file needs a code format (`codesOption` names
// the option that gives one; empty when the output has none), a code format a code file name.
// Raises FileError.
void checkOutputName(const std::string& path, const std::string& codesText, const std::string& codesOption,
                     const std::string& option);
// The content of an output of the command: .npy or .csv values when `codesText` is empty, else
// the codes of the values in that format, in the form the extension names.
std::string encodeValuesOrCodes(const NumericArray& values, const std::string& path, const std::string& codesText,
                                const std::string& option);

}  // namespace brovatil::cli
