// Reading and writing the command's numeric files: NumPy .npy and plain-text .csv.
#pragma once

#include <cstdint>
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

// The format named by the file's extension (.npy or .csv, any case); raises FileError otherwise.
FileFormat formatOfPath(const std::string& path);

// Parsers of a whole file's content; `name` is the file name used in messages. They accept:
// .npy versions 1.0, 2.0 and 3.0, dtypes '<f8' and '<c16', C or Fortran order, 1-D or 2-D shapes;
// .csv one row per line, columns separated by commas, each a decimal real (0.5, -1e-3, inf, nan) or
// a complex number as NumPy and Python print them (0.5-0.25j, (1+2j), 3j); blank lines and lines
// starting with '#' are skipped. Arrays larger than the host's size cap (2^31 - 1 elements) are
// refused. Any other content raises FileError.
NumericArray parseNpy(std::string_view bytes, const std::string& name);
NumericArray parseCsv(std::string_view text, const std::string& name);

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
