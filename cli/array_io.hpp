// Reading and writing the command's numeric files: NumPy .npy and plain-text .csv.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brovatil::cli {

// A real or complex double array of a file: rows by columns, column-major (element (r, c) at
// r + c * rows), the layout host arrays use.
struct NumericArray {
    int64_t rows = 0;
    int64_t columns = 0;
    // A 1-D .npy array; it is read as rows by 1 and written back 1-D.
    bool oneDimensional = false;
    bool complex = false;
    std::vector<double> real;  // rows * columns values
    std::vector<double> imag;  // rows * columns values when complex, else empty

    int64_t size() const { return rows * columns; }
};

// A file that cannot be read, parsed or written; the message names the file and says what was
// expected.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class FileFormat { npy, csv };

// A text from a file quoted for a message: in single quotes, its first 40 characters, control
// characters escaped (\xHH) so that the message keeps to one line.
std::string quotedText(std::string_view text);

// The format named by the file's extension (.npy or .csv, any case); raises FileError otherwise.
FileFormat formatOfPath(const std::string& path);

// Files of codes (cli/codes_io.hpp): the kind named by a file's extension, .npy, .csv, .hex or
// .mem (hex text), .bin (binary text), .coe, .mif, .c or .h (any case); none for another.
enum class CodeFileKind { npy, csv, hex, binary, coe, mif, cArray };
std::optional<CodeFileKind> codeFileKindOfPath(const std::string& path);

// Parsers of a whole file's content; `name` is the file name used in messages. They accept:
// .npy versions 1.0, 2.0 and 3.0, dtypes '<f8' and '<c16', C or Fortran order, 1-D or 2-D shapes;
// .csv one row per line, columns separated by commas, each a decimal real (0.5, -1e-3, inf, nan) or
// a complex number as NumPy and Python print them (0.5-0.25j, (1+2j), 3j); blank lines and lines
// starting with '#' are skipped. Arrays larger than the host's size cap (2^31 - 1 elements) are
// refused. Any other content raises FileError.
NumericArray parseNpy(std::string_view bytes, const std::string& name);
// The pieces of a .npy file, its header checked as parseNpy checks it (magic, version, dict, a
// 1-D or 2-D shape within the size cap) and nothing else: the dtype text, the shape as rows by
// columns, and the data bytes after the header.
struct NpyContent {
    std::string descr;
    bool fortranOrder = false;
    std::vector<int64_t> shape;
    int64_t rows = 0;
    int64_t columns = 0;
    bool oneDimensional = false;
    std::string_view data;

    // The column-major index of the element stored at `fileIndex` of the data.
    size_t elementIndex(size_t fileIndex) const {
        // C order runs along a row first; our arrays run down a column first.
        const auto r = static_cast<size_t>(rows), c = static_cast<size_t>(columns);
        return fortranOrder || c == 1 || r == 1 ? fileIndex : (fileIndex % c) * r + fileIndex / c;
    }
};
NpyContent splitNpy(std::string_view bytes, const std::string& name);
// The magic, version and header of a version 1.0 .npy file of dtype `descr` and `shape`, in C
// order (or Fortran order when `fortranOrder`).
std::string npyHeader(std::string_view descr, const std::vector<int64_t>& shape, bool fortranOrder = false);
NumericArray parseCsv(std::string_view text, const std::string& name);
// The rows of a .csv text as parseCsv reads them (a byte order mark, blank lines and '#' lines
// skipped; every row as many fields as the first; within the size cap): calls visit(field, line,
// column) on every field in file order, untrimmed, lines and columns counted from 1.
struct CsvShape {
    int64_t rows = 0;
    int64_t columns = 0;
};
using CsvFieldVisitor = std::function<void(std::string_view field, int64_t line, int64_t column)>;
CsvShape forEachCsvField(std::string_view text, const std::string& name, const CsvFieldVisitor& visit);

// Serializers: .npy version 1.0, C order, '<f8' or '<c16', 1-D when `oneDimensional`; .csv with
// every value printed as %.17g, so that reading it back gives the same doubles.
std::string formatNpy(const NumericArray& array);
std::string formatCsv(const NumericArray& array);

// The pieces of those serializers, for writers that stream an array: the .npy magic, version and
// header of an array of `shape` (C order, or Fortran order when `fortranOrder`), and the .csv text
// of element `index` of `array` (without a separator).
std::string formatNpyHeader(const std::vector<int64_t>& shape, bool complex, bool fortranOrder);
void appendCsvField(std::string& out, const NumericArray& array, size_t index);

// Reads the file at `path` in the format of its extension.
NumericArray readArray(const std::string& path);

}  // namespace brovatil::cli
