// Reading and writing the command's numeric files: NumPy .npy and plain-text .csv.
#include "cli/array_io.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "runtime/printable_text.hpp"

namespace brovatil::cli {
namespace {

// The host refuses arrays with more elements than this (and more columns than this).
constexpr int64_t maxElements = INT32_MAX;

// The cast to unsigned char matters because std::tolower is undefined for negative arguments other
// than EOF, and a plain char can be negative for bytes from 0x80 up.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Tests the product by division, so huge dimensions cannot overflow before they are refused: 65536
// by 32768 fails since 2147483647 / 32768 is 65535, while 65535 by 32768 passes. The test for zero
// columns guards that division. Once this returns, rows * columns fits in 31 bits, which the later
// size arithmetic relies on. A single dimension over the limit is refused even when the other is
// zero.
void checkSize(int64_t rows, int64_t columns, const std::string& name) {
    if (rows > maxElements || columns > maxElements ||
        (columns != 0 && rows > maxElements / columns)) {
        throw FileError(name + ": array of " + std::to_string(rows) + " by " + std::to_string(columns) +
                        " elements exceeds the limit of " + std::to_string(maxElements) + " elements");
    }
}

// ---- .npy ----------------------------------------------------------------------------------

constexpr std::string_view npyMagic = "\x93NUMPY";

// Assembles the value by shifts, so the result does not depend on the byte order of the machine.
// The caller must have checked that count bytes are readable, and count may be 8 at most.
uint64_t loadLittleEndian(const char* bytes, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        // The byte is widened to 64 bits before the shift, which makes shifts up to 56 valid, and
        // goes through unsigned char so that 0x93 counts as 147 and not as a negative number.
        value |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    }
    return value;
}

// Appends the lowest byte first and drops whatever lies above count bytes without a report, so the
// caller has to know that the value fits.
void storeLittleEndian(std::string& out, uint64_t value, int count) {
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Goes through an integer rather than a pointer cast, so the bytes need no alignment.
double loadDouble(const char* bytes) { return std::bit_cast<double>(loadLittleEndian(bytes, 8)); }

// Copies the bit pattern, so signed zeros, infinities and NaNs pass through unchanged.
void storeDouble(std::string& out, double value) {
    storeLittleEndian(out, std::bit_cast<uint64_t>(value), 8);
}

// The dict's values as written. The shape may still have any number of dimensions here; splitNpy
// is what narrows it to one or two.
struct NpyHeader {
    std::string descr;
    bool fortranOrder = false;
    std::vector<int64_t> shape;
};

// Reads the Python dict literal of a .npy header: {'descr': '<f8', 'fortran_order': False,
// 'shape': (3, 4), } with its keys in any order.
class NpyHeaderParser {
public:
    // Keeps a view and a reference, not copies: both arguments must outlive the parser. splitNpy
    // meets this by using the parser as a temporary within one statement.
    NpyHeaderParser(std::string_view text, const std::string& name) : text_(text), name_(name) {}

    // A recursive descent over text_ with pos_ as the only cursor; each helper skips leading white
    // space and leaves pos_ just after what it took. The first mismatch throws, so a returned
    // header has all three keys, each seen once.
    NpyHeader parse() {
        NpyHeader header;
        bool haveDescr = false, haveOrder = false, haveShape = false;
        expect('{', "'{' opening the header dict");
        // Testing for the closing brace before each key is what accepts the trailing comma that
        // NumPy writes. An empty dict also passes here and is refused by the check for missing
        // keys.
        while (!consume('}')) {
            const std::string key = parseString();
            expect(':', "':' after the key " + quotedText(key));
            // The have flags are part of each condition, so a second occurrence of a key falls
            // through to the final branch and is reported instead of overwriting the first value.
            if (key == "descr" && !haveDescr) {
                skipSpace();
                // A structured dtype is written as a list, so its opening bracket gets a message
                // of its own before parseString would complain about a missing quote.
                if (pos_ < text_.size() && text_[pos_] == '[') {
                    fail("structured dtypes are not supported; expected float64 '<f8' or complex128 '<c16'");
                }
                header.descr = parseString();
                haveDescr = true;
            } else if (key == "fortran_order" && !haveOrder) {
                header.fortranOrder = parseBool();
                haveOrder = true;
            } else if (key == "shape" && !haveShape) {
                header.shape = parseShape();
                haveShape = true;
            } else {
                fail("unexpected or repeated key " + quotedText(key) +
                     "; expected 'descr', 'fortran_order' and 'shape' once each");
            }
            if (!consume(',')) {
                expect('}', "',' or '}' after a value");
                break;
            }
        }
        // Headers are padded with spaces and end in a newline; only such white space may follow
        // the dict.
        skipSpace();
        if (pos_ != text_.size()) fail("text after the header dict");
        if (!haveDescr || !haveOrder || !haveShape) {
            fail("the header dict lacks one of the keys 'descr', 'fortran_order' and 'shape'");
        }
        return header;
    }

private:
    // Being noreturn lets parseBool end in a call to this without a return statement.
    [[noreturn]] void fail(const std::string& what) const {
        throw FileError(name_ + ": malformed .npy header: " + what);
    }
    void skipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r')) {
            ++pos_;
        }
    }
    // Skips white space even when the character does not match, so a failed attempt can move pos_,
    // but never past anything meaningful.
    bool consume(char c) {
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void expect(char c, const std::string& what) {
        if (!consume(c)) fail("expected " + what);
    }
    // Takes the text up to the next quote of the same kind, so the other kind may appear inside.
    // Backslash escapes are not interpreted; a backslash stays in the value as it is.
    std::string parseString() {
        skipSpace();
        if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) fail("expected a quoted string");
        const char quote = text_[pos_++];
        const size_t end = text_.find(quote, pos_);
        if (end == std::string_view::npos) fail("unterminated string");
        std::string value(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return value;
    }
    // Matches a prefix only. Extra letters, as in Falsey, are left at the cursor, where parse then
    // fails for want of a comma or closing brace.
    bool parseBool() {
        skipSpace();
        const std::string_view rest = text_.substr(pos_);
        if (rest.starts_with("True")) {
            pos_ += 4;
            return true;
        }
        if (rest.starts_with("False")) {
            pos_ += 5;
            return false;
        }
        fail("expected True or False for 'fortran_order'");
    }
    // Reads "(3, 4)" as {3, 4} and "(5,)" as {5}. "()" gives an empty shape, which is valid here
    // and refused later by splitNpy for its number of dimensions.
    std::vector<int64_t> parseShape() {
        std::vector<int64_t> shape;
        expect('(', "a tuple for 'shape'");
        while (!consume(')')) {
            skipSpace();
            const size_t start = pos_;
            int64_t dimension = 0;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
                dimension = dimension * 10 + (text_[pos_] - '0');
                // Checked after every digit, so dimension stays below about ten times the limit
                // and a long run of digits cannot overflow int64_t. It throws directly because the
                // header is well formed, only too large.
                if (dimension > maxElements) {
                    throw FileError(name_ + ": a dimension of the array exceeds the limit of " +
                                    std::to_string(maxElements) + " elements");
                }
                ++pos_;
            }
            // No digit was taken, as with a minus sign or a stray comma.
            if (pos_ == start) fail("expected a non-negative integer in 'shape'");
            // A trailing 'L' is what Python 2 wrote for long integers.
            if (pos_ < text_.size() && text_[pos_] == 'L') ++pos_;
            shape.push_back(dimension);
            if (!consume(',')) {
                expect(')', "',' or ')' in 'shape'");
                break;
            }
        }
        return shape;
    }

    // Invariant: pos_ never exceeds text_.size(), so substr(pos_) cannot throw.
    std::string_view text_;
    const std::string& name_;
    size_t pos_ = 0;
};

// Writes a Python tuple: {3, 4} gives "(3, 4)" and {5} gives "(5,)". npyHeader puts this text into
// files as well as messages, so the comma after a single dimension must stay; without it Python
// reads a plain integer.
std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    if (shape.size() == 1) text += ",";
    return text + ")";
}

// ---- .csv ----------------------------------------------------------------------------------

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Reads an optionally signed decimal real ("-1.5e3", "+inf", "nan") from the front of `text`.
bool takeReal(std::string_view& text, double& value) {
    // The sign is taken by hand because from_chars does not accept a leading plus. After a failure
    // the sign may already be gone from text, so callers must give up rather than try again.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would take a second minus sign; a number has one sign at most.
    if (text.empty() || text.front() == '+' || text.front() == '-') return false;
    // Converts the longest numeric prefix and stops there, which is how complex fields are split:
    // "0.5-0.25j" yields 0.5 and leaves "-0.25j" in text.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // In this case from_chars leaves value untouched but still sets end past the number, so the
    // same characters can be converted again. For example 1e400 becomes infinity.
    if (error == std::errc::result_out_of_range) {
        // A decimal beyond the double range: strtod's reading (+-inf, or a subnormal or zero).
        const std::string copy(text.data(), end);
        // strtod needs a terminating null, which a view into the file does not have; hence the
        // copy.
        value = std::strtod(copy.c_str(), nullptr);
    } else if (error != std::errc()) {
        return false;
    }
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    // Negating after the conversion also gives -0.0 for "-0" and minus infinity for "-inf".
    if (negative) value = -value;
    return true;
}

bool isImaginaryUnit(std::string_view text) { return text == "j" || text == "J"; }

// One field: a real, or a complex as NumPy and Python print it: "a+bj", "a-bj", "bj", "(a+bj)";
// also "a+-bj", which numpy.savetxt writes for a negative imaginary part.
bool parseField(std::string_view field, double& re, double& im, bool& isComplex) {
    // For "(1+2j)" the parentheses go first, takeReal reads 1 and leaves "+2j", the second
    // takeReal reads 2 and leaves "j", which must be all that remains. The outputs are set only on
    // success.
    field = trimmed(field);
    // Only one pair is removed, so nested parentheses fail at takeReal. A real in parentheses is
    // accepted too.
    if (field.size() >= 2 && field.front() == '(' && field.back() == ')') {
        field = trimmed(field.substr(1, field.size() - 2));
    }
    double first = 0.0;
    if (!takeReal(field, first)) return false;
    if (field.empty()) {
        re = first;
        im = 0.0;
        isComplex = false;
        return true;
    }
    // A bare "j" never gets here, since takeReal needs digits, "inf" or "nan" first.
    if (isImaginaryUnit(field)) {
        re = 0.0;
        im = first;
        isComplex = true;
        return true;
    }
    // The second part must begin with a sign directly after the first, so "1 2j" and "1 + 2j" are
    // refused.
    if (field.front() != '+' && field.front() != '-') return false;
    // Drops the plus so that takeReal meets a single sign: "1+-2j" gives an imaginary part of -2.
    if (field.starts_with("+-")) field.remove_prefix(1);
    double second = 0.0;
    if (!takeReal(field, second) || !isImaginaryUnit(field)) return false;
    re = first;
    im = second;
    isComplex = true;
    return true;
}

// The longest text of the %.17g formats has 24 characters: sign, 17 digits, point and a
// five-character exponent such as e-308. A wider format needs a larger buffer, because snprintf
// returns the untruncated length and append would then read past the end.
void appendNumber(std::string& out, const char* format, double value) {
    char buffer[40];
    const int length = std::snprintf(buffer, sizeof buffer, format, value);
    out.append(buffer, static_cast<size_t>(length));
}

std::string systemError(int error) { return std::strerror(error); }

}  // namespace

// The cut is made on the raw bytes, before printableText runs, so escapes can make the result
// longer than 40 characters and a multi-byte character may be split.
std::string quotedText(std::string_view text) {
    constexpr size_t shown = 40;
    std::string result = "'";
    result += kov::printableText(text.substr(0, shown));
    if (text.size() > shown) result += "...";
    result += "'";
    return result;
}

// Only the last extension counts. A file named just ".npy" has no extension in std::filesystem
// terms and is refused.
FileFormat formatOfPath(const std::string& path) {
    const std::string extension = lowerCase(std::filesystem::path(path).extension().string());
    if (extension == ".npy") return FileFormat::npy;
    if (extension == ".csv") return FileFormat::csv;
    throw FileError(path + ": unknown file type; expected a name ending in .npy or .csv");
}

// The returned data is a view into bytes, so the caller must keep the file content alive while
// using it. With version 1.0 and a header length of 118, the dict starts at byte 10 and the data
// at byte 128.
NpyContent splitNpy(std::string_view bytes, const std::string& name) {
    constexpr size_t fixedPart = 8;  // magic and version
    if (bytes.size() < fixedPart || !bytes.starts_with(npyMagic)) {
        throw FileError(name + ": not a .npy file (it does not start with the .npy magic string)");
    }
    const int major = static_cast<unsigned char>(bytes[6]);
    const int minor = static_cast<unsigned char>(bytes[7]);
    if ((major != 1 && major != 2 && major != 3) || minor != 0) {
        throw FileError(name + ": unsupported .npy version " + std::to_string(major) + "." +
                        std::to_string(minor) + "; expected 1.0, 2.0 or 3.0");
    }
    // Version 1.0 stores the header length in 2 bytes, later versions in 4. The size check that
    // follows must come before loadLittleEndian reads them.
    const int lengthBytes = major == 1 ? 2 : 4;
    if (bytes.size() < fixedPart + lengthBytes) throw FileError(name + ": truncated .npy header");
    const uint64_t headerLength = loadLittleEndian(bytes.data() + fixedPart, lengthBytes);
    const size_t headerStart = fixedPart + lengthBytes;
    // Compares against the bytes left instead of adding to headerLength. The subtraction cannot
    // wrap because the previous check guarantees at least headerStart bytes.
    if (headerLength > bytes.size() - headerStart) throw FileError(name + ": truncated .npy header");
    NpyHeader header = NpyHeaderParser(bytes.substr(headerStart, headerLength), name).parse();
    // Aggregate initialisation follows the member order of NpyContent; the two zeros and false
    // stand for rows, columns and oneDimensional until the shape is examined. Reordering those
    // members would break this line.
    NpyContent content{std::move(header.descr), header.fortranOrder, std::move(header.shape), 0, 0, false,
                       bytes.substr(headerStart + headerLength)};
    if (content.shape.size() == 1) {
        content.rows = content.shape[0];
        content.columns = 1;
        content.oneDimensional = true;
    } else if (content.shape.size() == 2) {
        content.rows = content.shape[0];
        content.columns = content.shape[1];
    } else {
        throw FileError(name + ": array of shape " + shapeText(content.shape) + " has " +
                        std::to_string(content.shape.size()) + " dimensions; expected 1-D or 2-D");
    }
    checkSize(content.rows, content.columns, name);
    return content;
}

// Unlike formatOfPath, an unknown extension is no error here; the caller gets nullopt and decides.
std::optional<CodeFileKind> codeFileKindOfPath(const std::string& path) {
    const std::string extension = lowerCase(std::filesystem::path(path).extension().string());
    if (extension == ".npy") return CodeFileKind::npy;
    if (extension == ".csv") return CodeFileKind::csv;
    if (extension == ".hex" || extension == ".mem") return CodeFileKind::hex;
    if (extension == ".bin") return CodeFileKind::binary;
    if (extension == ".coe") return CodeFileKind::coe;
    if (extension == ".mif") return CodeFileKind::mif;
    if (extension == ".c" || extension == ".h") return CodeFileKind::cArray;
    return std::nullopt;
}

NumericArray parseNpy(std::string_view bytes, const std::string& name) {
    const NpyContent header = splitNpy(bytes, name);
    bool complex = false;
    if (header.descr == "<f8") {
        complex = false;
    } else if (header.descr == "<c16") {
        complex = true;
    } else {
        // The second character of a dtype text such as "<i2" or "|u1" is its kind. It only selects
        // the hint in the message; integer data is refused either way.
        const bool integer = header.descr.size() > 1 && (header.descr[1] == 'i' || header.descr[1] == 'u');
        throw FileError(name + ": unsupported dtype " + quotedText(header.descr) +
                        "; expected float64 '<f8' or complex128 '<c16'" +
                        (integer ? " (integer codes are read with the codes option of the file, e.g. --signal-codes "
                                   "fixed:16:15)"
                                 : ""));
    }
    NumericArray array;
    array.complex = complex;
    array.rows = header.rows;
    array.columns = header.columns;
    array.oneDimensional = header.oneDimensional;

    const size_t count = static_cast<size_t>(array.size());
    const size_t itemSize = complex ? 16 : 8;
    const std::string_view data = header.data;
    // The size must match exactly, so trailing bytes are refused as well as truncated data. This
    // check keeps every loadDouble below within the data: a 2 by 3 complex array needs 6 * 16 = 96
    // bytes.
    if (data.size() != count * itemSize) {
        throw FileError(name + ": array of shape " + shapeText(header.shape) + " needs " +
                        std::to_string(count * itemSize) + " bytes of data, the file holds " +
                        std::to_string(data.size()));
    }
    array.real.resize(count);
    if (complex) array.imag.resize(count);
    for (size_t fileIndex = 0; fileIndex < count; ++fileIndex) {
        // For 2 rows by 3 columns in C order, file element 1 (row 0, column 1) goes to index 2 and
        // file element 3 (row 1, column 0) to index 1.
        const size_t index = header.elementIndex(fileIndex);
        const char* item = data.data() + fileIndex * itemSize;
        array.real[index] = loadDouble(item);
        if (complex) array.imag[index] = loadDouble(item + 8);
    }
    return array;
}

// The dtype text is inserted between quotes without escaping, so it must not contain a quote
// itself.
std::string npyHeader(std::string_view descr, const std::vector<int64_t>& shape, bool fortranOrder) {
    std::string dict = "{'descr': '";
    dict += descr;
    dict += fortranOrder ? "', 'fortran_order': True, 'shape': " : "', 'fortran_order': False, 'shape': ";
    dict += shapeText(shape);
    dict += ", }";
    // NumPy pads the header with spaces to a multiple of 64 bytes and ends it with a newline.
    constexpr size_t prefix = 10;  // magic, version, 2-byte header length
    // The extra 1 is the newline. For '<f8' and shape (3, 4) the dict has 59 characters, so
    // unpadded is 70, 58 spaces are added, and the data starts at byte 128.
    const size_t unpadded = prefix + dict.size() + 1;
    // The outer remainder turns a padding of 64 into 0 when the length is already a multiple of
    // 64.
    dict.append((64 - unpadded % 64) % 64, ' ');
    dict += '\n';

    std::string out(npyMagic);
    out.push_back('\x01');
    out.push_back('\x00');
    // The count covers dict, padding and newline but not the 10 bytes before them. Two bytes hold
    // at most 65535, and storeLittleEndian would silently drop the rest.
    storeLittleEndian(out, dict.size(), 2);
    return out + dict;
}

std::string formatNpyHeader(const std::vector<int64_t>& shape, bool complex, bool fortranOrder) {
    return npyHeader(complex ? "<c16" : "<f8", shape, fortranOrder);
}

std::string formatNpy(const NumericArray& array) {
    std::string out = formatNpyHeader(
        array.oneDimensional ? std::vector<int64_t>{array.rows} : std::vector<int64_t>{array.rows, array.columns},
        array.complex, false);
    const size_t rows = static_cast<size_t>(array.rows);
    const size_t columns = static_cast<size_t>(array.columns);
    out.reserve(out.size() + rows * columns * (array.complex ? 16 : 8));
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < columns; ++c) {
            // Storage is column-major while the header announces C order, so the loops walk row by
            // row and pick each element by its column-major index. Swapping the loops without
            // changing the header flag would transpose the array for readers.
            const size_t index = r + c * rows;
            storeDouble(out, array.real[index]);
            if (array.complex) storeDouble(out, array.imag[index]);
        }
    }
    return out;
}

// The number of fields is compared only after a whole row has been visited, so the visitor may
// already have received the fields of a row that is then refused. Exceptions from the visitor pass
// through and end the scan. Quoting is not recognised: every comma separates.
CsvShape forEachCsvField(std::string_view text, const std::string& name, const CsvFieldVisitor& visit) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte order mark
    CsvShape shape;
    int64_t firstDataLine = 0;
    int64_t lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack a newline. A final newline does not add a row, because start then
        // equals the text size and the loop ends.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view content = trimmed(line);
        // Skipped lines have already been counted, so line numbers in messages match what an
        // editor shows.
        if (content.empty() || content.front() == '#') continue;

        int64_t fields = 0;
        size_t fieldStart = 0;
        while (true) {
            size_t fieldEnd = line.find(',', fieldStart);
            if (fieldEnd == std::string_view::npos) fieldEnd = line.size();
            visit(line.substr(fieldStart, fieldEnd - fieldStart), lineNumber, ++fields);
            // fieldEnd reaches the line's size only when no comma was found. A line ending in a
            // comma therefore goes round once more and yields an empty last field: "1," has two
            // fields.
            if (fieldEnd == line.size()) break;
            fieldStart = fieldEnd + 1;
        }
        // The first data row fixes the column count; its line number is kept for the message about
        // a later row that differs.
        if (shape.rows == 0) {
            shape.columns = fields;
            firstDataLine = lineNumber;
        } else if (fields != shape.columns) {
            throw FileError(name + ": line " + std::to_string(lineNumber) + " has " + std::to_string(fields) +
                            " columns, line " + std::to_string(firstDataLine) + " has " +
                            std::to_string(shape.columns) + "; every row needs the same number of columns");
        }
        ++shape.rows;
        checkSize(shape.rows, shape.columns, name);
    }
    return shape;
}

NumericArray parseCsv(std::string_view text, const std::string& name) {
    // Rows are read into row-major storage first, then turned column-major.
    std::vector<double> re, im;
    bool complex = false;
    // Fields arrive row by row, so re and im fill in row-major order. Throwing from the callback
    // stops the scan at the first bad field.
    const CsvShape shape = forEachCsvField(text, name, [&](std::string_view field, int64_t line, int64_t column) {
        double a = 0.0, b = 0.0;
        bool fieldComplex = false;
        if (!parseField(field, a, b, fieldComplex)) {
            const std::string where = name + ": line " + std::to_string(line) + ", column " + std::to_string(column);
            if (trimmed(field).empty()) throw FileError(where + ": empty field; expected a number");
            throw FileError(where + ": " + quotedText(trimmed(field)) +
                            " is not a number; expected a real like -0.5 or 1e-3, or a complex like 0.5-0.25j");
        }
        // The imaginary part is stored even for reals, because a later field may be the first
        // complex one and the earlier entries must then line up with it.
        re.push_back(a);
        im.push_back(b);
        complex = complex || fieldComplex;
    });
    const int64_t rows = shape.rows, columns = shape.columns;

    NumericArray array;
    array.rows = rows;
    array.columns = columns;
    array.complex = complex;
    const size_t count = static_cast<size_t>(rows * columns);
    array.real.resize(count);
    if (complex) array.imag.resize(count);
    for (size_t fileIndex = 0; fileIndex < count; ++fileIndex) {
        // With 2 rows of 3, the value at fileIndex 4 (row 1, column 1) goes to (4 % 3) * 2 + 4 / 3
        // = 3. A text without data rows has zero columns, but then count is zero and the division
        // is not reached.
        const size_t index = (fileIndex % static_cast<size_t>(columns)) * static_cast<size_t>(rows) +
                             fileIndex / static_cast<size_t>(columns);
        array.real[index] = re[fileIndex];
        if (complex) array.imag[index] = im[fileIndex];
    }
    return array;
}

void appendCsvField(std::string& out, const NumericArray& array, size_t index) {
    appendNumber(out, "%.17g", array.real[index]);
    if (array.complex) {
        // The plus flag forces a sign, so the two parts join as "0.5+0.25j" and parseField can
        // find where the second one starts.
        appendNumber(out, "%+.17g", array.imag[index]);
        out += 'j';
    }
}

std::string formatCsv(const NumericArray& array) {
    std::string out;
    const size_t rows = static_cast<size_t>(array.rows);
    const size_t columns = static_cast<size_t>(array.columns);
    // Only an estimate to limit reallocations; the string still grows if the text is longer.
    out.reserve(rows * columns * (array.complex ? 48 : 24));
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < columns; ++c) {
            if (c > 0) out += ',';
            appendCsvField(out, array, r + c * rows);
        }
        out += '\n';
    }
    return out;
}

NumericArray readArray(const std::string& path) {
    // The extension is judged before the disk is touched, so an unknown type is reported even when
    // the file does not exist.
    const FileFormat format = formatOfPath(path);
    std::error_code error;
    // On some platforms a directory opens as a stream and fails only when read, so it is caught
    // first. The error_code overload does not throw; a missing path gives false here and is
    // reported by the open below.
    if (std::filesystem::is_directory(path, error)) throw FileError(path + ": is a directory, not a file");
    std::ifstream file(path, std::ios::binary);
    if (!file) throw FileError(path + ": cannot open: " + systemError(errno));
    // Stream buffer iterators take every byte, white space included, and binary mode prevents
    // newline translation, which would corrupt .npy data.
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw FileError(path + ": cannot read: " + systemError(errno));
    // Both parsers copy the values into the array's own vectors, so the result stays valid after
    // content is destroyed.
    return format == FileFormat::npy ? parseNpy(content, path) : parseCsv(content, path);
}

}  // namespace brovatil::cli
