// Code files: readers and writers of integer test vectors and ROM images.
#include "cli/codes_io.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace brovatil::cli {
namespace {

// Moves integer codes between file content and CodeMatrix, and between CodeMatrix and
// NumericArray. Reading goes from readCodes to the parser for the file's kind, which sizes a
// CodeArray and fills it element by element; writing goes from codesOfValues to formatCodes.
// Matrices are stored column by column, element (r, c) at r + c * rows, while CSV text runs row by
// row, so the code on that border reorders indices. A CodeError from a single element is rethrown
// as FileError with the file name and the line or element. This constant caps the sizes checkSize
// lets through.
constexpr int64_t maxElements = INT32_MAX;

std::string lineText(int64_t line) { return "line " + std::to_string(line); }

void checkSize(int64_t rows, int64_t columns, const std::string& name) {
    // Dividing the limit avoids a product that could overflow. 65536 by 65536 fails because 65536
    // is above 2147483647 / 65536 = 32767. The test for zero columns guards the division.
    if (rows > maxElements || columns > maxElements || (columns != 0 && rows > maxElements / columns)) {
        throw FileError(name + ": array of " + std::to_string(rows) + " by " + std::to_string(columns) +
                        " elements exceeds the limit of " + std::to_string(maxElements) + " elements");
    }
}

// ---- .npy -------------------------------------------------------------------------------------

struct IntegerDtype {
    bool isSigned = true;
    int bytes = 0;
    // Stays false for '<', '=' and '|'; '=' is thus read as little-endian.
    bool bigEndian = false;
};

// Splits a dtype text into order, kind and size: "<i4" is signed with 4 bytes, ">u2" is unsigned,
// 2 bytes, high byte first. Floats, other sizes and texts under three characters give no result,
// which the caller turns into its error.
std::optional<IntegerDtype> integerDtype(const std::string& descr) {
    if (descr.size() < 3) return std::nullopt;
    const char order = descr[0], kind = descr[1];
    if (order != '<' && order != '>' && order != '|' && order != '=') return std::nullopt;
    if (kind != 'i' && kind != 'u') return std::nullopt;
    const std::string size = descr.substr(2);
    int bytes = 0;
    if (size == "1") bytes = 1;
    else if (size == "2") bytes = 2;
    else if (size == "4") bytes = 4;
    else if (size == "8") bytes = 8;
    else return std::nullopt;
    // '|' says that byte order does not apply, which is true of single bytes only, so "|i4" is
    // refused.
    if (order == '|' && bytes != 1) return std::nullopt;
    return IntegerDtype{kind == 'i', bytes, order == '>'};
}

// The reverse of integerDtype: picks the narrowest item of 1, 2, 4 or 8 bytes that holds the word,
// so a signed 24-bit format becomes "<i4" and an unsigned 8-bit one "|u1". formatCodes reads the
// byte count back from the last character, which therefore has to stay a single digit.
std::string npyDescr(const kov::CodeFormat& format, const std::string& name) {
    const int32_t w = format.wordLength;
    if (w > 64) {
        throw FileError(name + ": the codes of " + format.text() + " have " + std::to_string(w) +
                        " bits; a .npy file holds integers of 64 bits at most: write .hex, .bin or .csv");
    }
    const int bytes = w <= 8 ? 1 : w <= 16 ? 2 : w <= 32 ? 4 : 8;
    return std::string(bytes == 1 ? "|" : "<") + (format.isSigned ? "i" : "u") + std::to_string(bytes);
}

// ---- text -------------------------------------------------------------------------------------

// Calls `take(token, line)` for every white-space separated token outside comments.
template <class Take>
void forEachToken(std::string_view text, const std::string& name, Take take) {
    // Lines count from 1, as editors do, and each token is handed over with the line it stands on
    // for use in error messages.
    int64_t line = 1;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (c == '#' || text.substr(i, 2) == "//") {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (text.substr(i, 2) == "/*") {
            // Remembered because the closing mark may be lines away or absent; the error then
            // points to where the comment starts.
            const int64_t opened = line;
            const size_t end = text.find("*/", i + 2);
            if (end == std::string_view::npos) {
                throw FileError(name + ": " + lineText(opened) + ": comment '/*' is never closed");
            }
            // Newlines inside a block comment are skipped in one jump, so they are counted here to
            // keep later line numbers right.
            line += std::count(text.begin() + static_cast<ptrdiff_t>(i), text.begin() + static_cast<ptrdiff_t>(end),
                               '\n');
            i = end + 2;
        } else {
            // A token also ends where a comment begins, without white space between: "1F//gain"
            // yields "1F". The branches above have taken separators and comment starts, so a token
            // holds at least one character and take may look at its front.
            size_t end = i;
            while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
                   text.substr(end, 2) != "//" && text.substr(end, 2) != "/*" && text[end] != '#') {
                ++end;
            }
            take(text.substr(i, end - i), line);
            i = end;
        }
    }
}

// Returns a view into the same text, so the result is valid only as long as that text lives.
std::string_view trimmedField(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Serves messages only; whatever is not 16 counts as binary, in line with the two bases readCodes
// passes.
std::string baseName(int base) { return base == 16 ? "hex" : "binary"; }

// The C identifier of a file's stem: letters, digits and '_' kept, anything else '_'.
std::string identifierOf(const std::string& path) {
    // stem() drops the directory and the last extension: "out/lp-v2.h" gives "lp_v2". The cast to
    // unsigned char matters because isalnum is undefined for negative values, which bytes above
    // 127 would be.
    std::string stem = std::filesystem::path(path).stem().string();
    for (char& c : stem) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
    }
    // A C identifier may not start with a digit or be empty, so "3tap.c" becomes
    // "coefficients_3tap".
    if (stem.empty() || std::isdigit(static_cast<unsigned char>(stem.front()))) stem.insert(0, "coefficients_");
    return stem;
}

std::string cLiteral(const kov::CodeArray& codes, size_t index) {
    const kov::CodeFormat& format = codes.format();
    // C has no negative literals: -9223372036854775808 would be a minus applied to a number too
    // large for long long. The lowest 64-bit code is therefore written as an expression.
    if (format.wordLength == 64 && format.isSigned && codes.integer(index) == INT64_MIN) {
        return "(-9223372036854775807 - 1)";
    }
    std::string text = codes.decimal(index);
    // The suffix gives the constant a type wide enough for the word: 40 bits signed gets LL, 40
    // bits unsigned ULL, 16 bits unsigned u, and signed words up to 32 bits none.
    if (format.wordLength > 32) text += format.isSigned ? "LL" : "ULL";
    else if (!format.isSigned) text += "u";
    return text;
}

// Builds the description that the text formats carry as a comment, since their digits alone show
// neither sign nor scale. A fraction length of 20 prints as 2^-20, one of -3 as 2^3. Widening
// before the negation keeps the smallest int32 from overflowing.
std::string describe(const kov::CodeFormat& format, int64_t count) {
    return std::to_string(count) + " codes of " + format.text() + " (value = code * 2^" +
           std::to_string(-static_cast<int64_t>(format.fractionLength)) + ")" +
           (format.isSigned ? ", two's complement" : ", unsigned");
}

// For forms that are a plain list of codes with no place for a column count. It tests the count
// alone, so a matrix without rows still needs exactly one column.
void requireOneColumn(const CodeMatrix& codes, const std::string& name, const char* what) {
    if (codes.columns != 1) {
        throw FileError(name + ": " + what + " holds one column; the array has " + std::to_string(codes.columns) +
                        " columns (write .csv or .npy)");
    }
}

}  // namespace

bool isReadableCodeFile(CodeFileKind kind) {
    switch (kind) {
        case CodeFileKind::npy:
        case CodeFileKind::csv:
        case CodeFileKind::hex:
        case CodeFileKind::binary: return true;
        // ROM images and C arrays are output only; no parser exists for them here. There is no
        // default branch, so a compiler that warns about unhandled enumerators can point out a
        // newly added kind.
        case CodeFileKind::coe:
        case CodeFileKind::mif:
        case CodeFileKind::cArray: return false;
    }
    return false;
}

CodeMatrix parseCodeNpy(std::string_view bytes, const std::string& name, const kov::CodeFormat& format) {
    const NpyContent content = splitNpy(bytes, name);
    const std::optional<IntegerDtype> dtype = integerDtype(content.descr);
    if (!dtype) {
        throw FileError(name + ": dtype " + quotedText(content.descr) +
                        " holds no integer codes; expected int8 to int64 or uint8 to uint64");
    }
    CodeMatrix matrix;
    matrix.rows = content.rows;
    matrix.columns = content.columns;
    matrix.oneDimensional = content.oneDimensional;
    const auto count = static_cast<size_t>(matrix.rows * matrix.columns);
    const auto itemSize = static_cast<size_t>(dtype->bytes);
    // The data has to fit the shape exactly, neither short nor long. This also keeps the byte
    // indexing in the loop below within the data.
    if (content.data.size() != count * itemSize) {
        throw FileError(name + ": an array of " + std::to_string(count) + " elements needs " +
                        std::to_string(count * itemSize) + " bytes of data, the file holds " +
                        std::to_string(content.data.size()));
    }
    matrix.codes = kov::CodeArray(format, count);
    const auto rows = static_cast<size_t>(matrix.rows);
    for (size_t fileIndex = 0; fileIndex < count; ++fileIndex) {
        uint64_t bits = 0;
        for (size_t b = 0; b < itemSize; ++b) {
            // Collects the item from its low byte up, whatever the host's byte order. Bytes 34 12
            // (hex) give 0x1234 as "<u2", while ">u2" starts from the last byte and gives 0x3412.
            const size_t at = dtype->bigEndian ? itemSize - 1 - b : b;
            bits |= uint64_t{static_cast<unsigned char>(content.data[fileIndex * itemSize + at])} << (8 * b);
        }
        // The position in the file and the position in the matrix can differ, so the content
        // object maps one to the other; the item's bytes are still taken by file position.
        const size_t index = content.elementIndex(fileIndex);
        try {
            if (dtype->isSigned) {
                // Moves the item's sign bit to bit 63, so the shift back fills with copies of it:
                // for int8 the shift is 56 and 0xFF comes out as -1. Eight-byte items shift by 0.
                const int shift = 64 - 8 * dtype->bytes;
                // Sign-extends the item from its width.
                const auto code = static_cast<int64_t>(bits << shift) >> shift;
                matrix.codes.setInteger(index, code);
            } else {
                matrix.codes.setUnsigned(index, bits);
            }
        } catch (const kov::CodeError& error) {
            // Turns the storage index back into a position for the message: with 2 rows, index 5
            // is row 1, column 2, both counted from 0. No division by zero can occur, since an
            // element exists only if rows is above 0.
            const size_t row = index % rows, column = index / rows;
            throw FileError(name + ": element (" + std::to_string(row) + ", " + std::to_string(column) + "): " +
                            error.what());
        }
    }
    return matrix;
}

// Works in two passes, because the array can be sized and the column count known only after the
// last field. The first pass collects views with their lines, the second converts them.
CodeMatrix parseCodeCsv(std::string_view text, const std::string& name, const kov::CodeFormat& format) {
    struct Field {
        // A view into the caller's text, not a copy; it is used up before the function returns.
        std::string_view text;
        int64_t line;
    };
    std::vector<Field> fields;
    const CsvShape shape = forEachCsvField(text, name, [&](std::string_view field, int64_t line, int64_t) {
        fields.push_back({trimmedField(field), line});
    });
    const int64_t rows = shape.rows, columns = shape.columns;
    CodeMatrix matrix{kov::CodeArray(format, fields.size()), rows, columns, false};
    for (size_t fileIndex = 0; fileIndex < fields.size(); ++fileIndex) {
        // From row order in the file to column order in memory: with 2 rows of 3 columns, field 4
        // is r = 1, c = 1 and goes to index 1 * 2 + 1 = 3. This relies on every row having the
        // same number of fields.
        const auto c = static_cast<int64_t>(fileIndex) % columns, r = static_cast<int64_t>(fileIndex) / columns;
        try {
            matrix.codes.setDecimal(static_cast<size_t>(c * rows + r), fields[fileIndex].text);
        } catch (const kov::CodeError& error) {
            throw FileError(name + ": " + lineText(fields[fileIndex].line) + ", column " + std::to_string(c + 1) +
                            ": " + error.what());
        }
    }
    return matrix;
}

// Reads white-space separated bit patterns in base 16 or 2 as a one-dimensional column. The digits
// are checked only for underscores here; setPattern judges the rest once the number of tokens is
// known.
CodeMatrix parseCodeText(std::string_view text, const std::string& name, const kov::CodeFormat& format, int base) {
    struct Token {
        // An owned string, since removing the underscores makes a text that does not exist in the
        // file.
        std::string digits;
        int64_t line;
    };
    std::vector<Token> tokens;
    forEachToken(text, name, [&](std::string_view token, int64_t line) {
        const std::string where = name + ": " + lineText(line) + ": ";
        // An address record would place the following values somewhere else. Skipping it would
        // shift them silently, so it ends the read.
        if (token.front() == '@') {
            throw FileError(where + "address record " + quotedText(token) +
                            " is not supported; write the values in order from address 0");
        }
        std::string_view body = token;
        const std::string_view prefix = base == 16 ? "0x" : "0b";
        // A prefix is dropped only when something follows it, so a bare "0x" stays whole and goes
        // to setPattern. The prefix has to suit the base: in a hex file "0b1" keeps its digits and
        // means the pattern B1.
        if (body.size() > 2 && (body.substr(0, 2) == prefix || body.substr(0, 2) == (base == 16 ? "0X" : "0B"))) {
            body.remove_prefix(2);
        }
        std::string digits;
        for (size_t i = 0; i < body.size(); ++i) {
            if (body[i] != '_') {
                digits += body[i];
            } else if (i == 0 || i + 1 == body.size() || body[i + 1] == '_') {
                throw FileError(where + quotedText(token) + " is not a " + baseName(base) +
                                " code; underscores go between digits");
            }
        }
        tokens.push_back({std::move(digits), line});
        // Checked for each token, so an oversized file stops at the limit instead of after it was
        // collected in full.
        checkSize(static_cast<int64_t>(tokens.size()), 1, name);
    });
    CodeMatrix matrix{kov::CodeArray(format, tokens.size()), static_cast<int64_t>(tokens.size()), 1, true};
    for (size_t i = 0; i < tokens.size(); ++i) {
        try {
            matrix.codes.setPattern(i, tokens[i].digits, base);
        } catch (const kov::CodeError& error) {
            throw FileError(name + ": " + lineText(tokens[i].line) + ": " + error.what());
        }
    }
    return matrix;
}

CodeMatrix readCodes(const std::string& path, const kov::CodeFormat& format) {
    const std::optional<CodeFileKind> kind = codeFileKindOfPath(path);
    // Decided by name alone, before the disk is touched, so a wrong extension is reported even for
    // a file that does not exist.
    if (!kind || !isReadableCodeFile(*kind)) {
        throw FileError(path + ": codes are read from .npy, .csv, .hex, .mem or .bin files");
    }
    // The overload with an error code returns false for a missing path instead of throwing, which
    // leaves that case to the open below. Directories are asked about first because opening one
    // can succeed on some systems.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) throw FileError(path + ": is a directory, not a file");
    std::ifstream file(path, std::ios::binary);
    if (!file) throw FileError(path + ": cannot open: " + std::strerror(errno));
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw FileError(path + ": cannot read: " + std::strerror(errno));
    switch (*kind) {
        case CodeFileKind::npy: return parseCodeNpy(content, path, format);
        case CodeFileKind::csv: return parseCodeCsv(content, path, format);
        case CodeFileKind::hex: return parseCodeText(content, path, format, 16);
        case CodeFileKind::binary: return parseCodeText(content, path, format, 2);
        // Already refused by isReadableCodeFile above; listed so that the switch names these kinds
        // too.
        case CodeFileKind::coe:
        case CodeFileKind::mif:
        case CodeFileKind::cArray: break;
    }
    throw FileError(path + ": codes are read from .npy, .csv, .hex, .mem or .bin files");
}

// Returns the full file content and writes nothing to disk. `name` serves the error messages and,
// for a C array, also supplies the identifier.
std::string formatCodes(const CodeMatrix& codes, CodeFileKind kind, const std::string& name) {
    const kov::CodeFormat& format = codes.codes.format();
    const auto rows = static_cast<size_t>(codes.rows), columns = static_cast<size_t>(codes.columns);
    std::string out;
    switch (kind) {
        case CodeFileKind::npy: {
            // Comes first because it throws for words above 64 bits; after it, one 64-bit word
            // holds any code of this format.
            const std::string descr = npyDescr(format, name);
            out = npyHeader(descr, codes.oneDimensional ? std::vector<int64_t>{codes.rows}
                                                        : std::vector<int64_t>{codes.rows, codes.columns});
            const int bytes = descr.back() - '0';
            // Rows form the outer loop, so the items leave in row order although they are stored
            // by column.
            for (size_t r = 0; r < rows; ++r) {
                for (size_t c = 0; c < columns; ++c) {
                    const uint64_t bits = codes.codes.pattern(r + c * rows)[0];
                    // The pattern sign-extended to the item's width is the item's two's complement.
                    const uint64_t item = format.isSigned ? static_cast<uint64_t>(codes.codes.integer(r + c * rows))
                                                          : bits;
                    // Low byte first, as the '<' of the dtype says and regardless of the host. A
                    // 12-bit code of -3 goes out as a 2-byte item, FD then FF.
                    for (int b = 0; b < bytes; ++b) out.push_back(static_cast<char>((item >> (8 * b)) & 0xff));
                }
            }
            return out;
        }
        case CodeFileKind::csv:
            for (size_t r = 0; r < rows; ++r) {
                for (size_t c = 0; c < columns; ++c) {
                    if (c > 0) out += ',';
                    // Decimal integers, the form parseCodeCsv reads. Words of any width can go
                    // here, which is why the 64-bit errors of the other forms suggest .csv.
                    out += codes.codes.decimal(r + c * rows);
                }
                out += '\n';
            }
            return out;
        case CodeFileKind::hex:
        case CodeFileKind::binary:
            requireOneColumn(codes, name, kind == CodeFileKind::hex ? "a hex file" : "a binary file");
            // The heading is a '//' comment, which forEachToken skips, so parseCodeText can read
            // the file back.
            out = "// " + describe(format, codes.rows) + "\n";
            for (size_t r = 0; r < rows; ++r) {
                out += codes.codes.patternText(r, kind == CodeFileKind::hex ? 16 : 2);
                out += '\n';
            }
            return out;
        case CodeFileKind::coe:
            requireOneColumn(codes, name, "a .coe file");
            out = "; " + describe(format, codes.rows) + "\nmemory_initialization_radix=16;\n"
                  "memory_initialization_vector=\n";
            for (size_t r = 0; r < rows; ++r) {
                out += codes.codes.patternText(r, 16);
                // Entries are separated by commas and the last one closes the vector with a
                // semicolon, so the final row has to be told apart.
                out += r + 1 < rows ? ",\n" : ";\n";
            }
            // With no entry there is no last row to carry the closing semicolon, so it is added
            // here.
            if (rows == 0) out += ";\n";
            return out;
        case CodeFileKind::mif:
            requireOneColumn(codes, name, "a .mif file");
            out = "-- " + describe(format, codes.rows) + "\nWIDTH=" + std::to_string(format.wordLength) +
                  ";\nDEPTH=" + std::to_string(codes.rows) +
                  ";\n\nADDRESS_RADIX=UNS;\nDATA_RADIX=HEX;\n\nCONTENT BEGIN\n";
            for (size_t r = 0; r < rows; ++r) {
                std::string digits = codes.codes.patternText(r, 16);
                // The lambda takes unsigned char because toupper is undefined for negative values.
                std::transform(digits.begin(), digits.end(), digits.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "\t" + std::string at -O3.
                out += '\t';
                out += std::to_string(r);
                out += " : ";
                out += digits;
                out += ";\n";
            }
            return out + "END;\n";
        case CodeFileKind::cArray: {
            requireOneColumn(codes, name, "a C array");
            // Has to come before the type is chosen, where every width above 32 ends up as 64
            // bits.
            if (format.wordLength > 64) {
                throw FileError(name + ": the codes of " + format.text() + " have " +
                                std::to_string(format.wordLength) +
                                " bits; a C array holds integers of 64 bits at most: write .hex, .bin or .csv");
            }
            const std::string identifier = identifierOf(name);
            // Macros take the upper-case form of the array's name: lp_v2 comes with LP_V2_LENGTH
            // and LP_V2_FRACTION_BITS, so several such headers can be included together if their
            // file names differ.
            std::string upper = identifier;
            std::transform(upper.begin(), upper.end(), upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            const int32_t w = format.wordLength;
            // The same width steps as in npyDescr: 12 bits signed become int16_t, 24 bits unsigned
            // uint32_t.
            const std::string type = std::string(format.isSigned ? "int" : "uint") +
                                     (w <= 8 ? "8" : w <= 16 ? "16" : w <= 32 ? "32" : "64") + "_t";
            out = "/* " + describe(format, codes.rows) + " */\n#include <stdint.h>\n\n#define " + upper +
                  "_LENGTH " + std::to_string(codes.rows) + "\n#define " + upper + "_FRACTION_BITS " +
                  std::to_string(format.fractionLength) + "\n\nstatic const " + type + " " + identifier + "[" +
                  std::to_string(std::max<int64_t>(codes.rows, 1)) + "] = {\n";
            for (size_t r = 0; r < rows; ++r) out += "    " + cLiteral(codes.codes, r) + ",\n";
            return out + "};\n";
        }
    }
    return out;
}

NumericArray valuesOfCodes(const CodeMatrix& codes) {
    NumericArray values;
    values.rows = codes.rows;
    values.columns = codes.columns;
    values.oneDimensional = codes.oneDimensional;
    values.real.resize(codes.codes.size());
    // Indices carry over unchanged, as both types store their elements column by column.
    for (size_t i = 0; i < values.real.size(); ++i) values.real[i] = codes.codes.value(i);
    return values;
}

// The inverse of valuesOfCodes, except that it can fail: the first value setValue refuses ends the
// conversion with its position. Complex input is refused up front, because only the real part is
// looked at below.
CodeMatrix codesOfValues(const NumericArray& values, const kov::CodeFormat& format, const std::string& name) {
    if (values.complex) {
        throw FileError(name + ": the values are complex; codes are written for real values only");
    }
    CodeMatrix codes{kov::CodeArray(format, values.real.size()), values.rows, values.columns, values.oneDimensional};
    for (size_t i = 0; i < values.real.size(); ++i) {
        try {
            codes.codes.setValue(i, values.real[i]);
        } catch (const kov::CodeError& error) {
            // The lower bound of 1 keeps the modulus and the division away from zero whatever row
            // count comes with the array.
            const auto rows = static_cast<size_t>(std::max<int64_t>(values.rows, 1));
            throw FileError(name + ": element (" + std::to_string(i % rows) + ", " + std::to_string(i / rows) +
                            "): " + error.what());
        }
    }
    return codes;
}

// Puts the option's name in front of the parser's message and narrows any standard exception to
// FileError, the type that callers such as runCompareCommand catch.
kov::CodeFormat codeFormatOption(const std::string& text, const std::string& option) {
    try {
        return kov::parseCodeFormat(text);
    } catch (const std::exception& error) {
        throw FileError(option + ": " + error.what());
    }
}

NumericArray readValuesOrCodes(const std::string& path, const std::string& codesText, const std::string& option) {
    // A given format decides that the file holds codes, even for .npy and .csv, which would
    // otherwise be read as values.
    if (!codesText.empty()) return valuesOfCodes(readCodes(path, codeFormatOption(codesText, option)));
    const std::optional<CodeFileKind> kind = codeFileKindOfPath(path);
    // Digits in a hex or binary file have no scale without a format, so the user is told which
    // option supplies it. Unknown extensions pass on to readArray.
    if (kind && *kind != CodeFileKind::npy && *kind != CodeFileKind::csv) {
        throw FileError(path + ": a code file; give the format of its codes with " + option + " FORMAT");
    }
    return readArray(path);
}

// Looks at the name and options only, so it can run before the output is computed. Without a
// format, a code file is refused; with one, the extension has to be known. An unknown extension
// without a format passes.
void checkOutputName(const std::string& path, const std::string& codesText, const std::string& codesOption,
                     const std::string& option) {
    const std::optional<CodeFileKind> kind = codeFileKindOfPath(path);
    const bool codeFile = kind && *kind != CodeFileKind::npy && *kind != CodeFileKind::csv;
    if (codesText.empty() && codeFile) {
        // An empty codesOption means that this output cannot be written as codes at all, so the
        // message names the value formats instead of an option.
        if (codesOption.empty()) throw FileError(path + ": " + option + " writes values, to a .npy or .csv file");
        throw FileError(path + ": a code file; give the format of its codes with " + codesOption + " FORMAT");
    }
    if (!codesText.empty() && !kind) {
        throw FileError(path + ": codes are written to .npy, .csv, .hex, .mem, .bin, .coe, .mif, .c or .h files");
    }
}

// Chooses the content by codesText: empty means plain values as .npy or CSV, otherwise the values
// become codes in the form the extension names. The name rules of checkOutputName are tested again
// here, so the function also holds when called by itself.
std::string encodeValuesOrCodes(const NumericArray& values, const std::string& path, const std::string& codesText,
                                const std::string& option) {
    const std::optional<CodeFileKind> kind = codeFileKindOfPath(path);
    if (codesText.empty()) {
        if (kind && *kind != CodeFileKind::npy && *kind != CodeFileKind::csv) {
            throw FileError(path + ": a code file; give the format of its codes with " + option + " FORMAT");
        }
        return formatOfPath(path) == FileFormat::npy ? formatNpy(values) : formatCsv(values);
    }
    if (!kind) {
        throw FileError(path + ": codes are written to .npy, .csv, .hex, .mem, .bin, .coe, .mif, .c or .h files");
    }
    // The format is parsed first, then each value converted, then the text built; a failure at any
    // stage throws before content is returned, so no partial output results.
    return formatCodes(codesOfValues(values, codeFormatOption(codesText, option), path), *kind, path);
}

}  // namespace brovatil::cli
