// Tests of the command's .npy and .csv readers and writers.
#include "cli/array_io.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "cli/file_test_support.hpp"
#include "cli/output_file.hpp"

namespace brovatil::cli {
namespace {

using namespace testing_files;

// These three are values that text or a careless conversion easily loses; the tables below use
// them to check that they survive.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The smallest positive double, 2^-1074, turns into zero if a reader or writer flushes subnormal
// values.
constexpr double subnormal = std::numeric_limits<double>::denorm_min();

// Names each case of a table after its `name` field.
struct CaseName {
    // A template, so that one functor serves the case types of all the tables here. GoogleTest
    // builds test names from the result, so each name must be unique in its table and hold only
    // letters, digits and underscores.
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& testCase) const {
        return testCase.param.name;
    }
};

// Shared by the .npy and .csv round trips and by the header layout test, so a case added to the
// table runs in all three.
struct RoundTripCase {
    const char* name;
    NumericArray array;
};
// GoogleTest finds this by argument-dependent lookup when it describes a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

// Values are listed column by column: rows, columns, then the data, with a second list for
// imaginary parts. A final true marks a one-dimensional array, whose shape is written as (3,) and
// not (3, 1). The signed zeros, the complex array with only zero imaginary parts and the arrays
// without rows are there because a value comparison or a shortcut would lose their sign, type or
// shape.
std::vector<RoundTripCase> roundTripCases() {
    return {
        {"Real1D", realArray(3, 1, {1.0, -2.5, 0.1}, true)},
        {"Real2D", realArray(2, 3, {1, 2, 3, 4, 5, 6})},
        {"RowVector", realArray(1, 4, {0.25, -0.5, 1e300, -1e-300})},
        {"SpecialValues", realArray(7, 1, {-0.0, 0.0, inf, -inf, nan, -nan, subnormal})},
        {"Extremes", realArray(3, 1, {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                      std::nextafter(1.0, 2.0)})},
        {"Complex2D", complexArray(2, 2, {1, -0.0, 3, inf}, {2, -0.0, -4, nan})},
        {"ComplexZeroImag", complexArray(1, 2, {1, 2}, {0.0, -0.0})},
        {"EmptyColumn", realArray(0, 1, {}, true)},
        {"EmptyChannels", realArray(0, 3, {})},
    };
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, NpyGivesBackEveryBit) {
    const NumericArray& array = GetParam().array;
    const NumericArray back = parseNpy(formatNpy(array), "t.npy");
    expectSameArray(back, array);
    // The number of dimensions gets its own check because only the .npy shape can carry it; in CSV
    // a one-dimensional array and a matrix of one column are the same text.
    EXPECT_EQ(back.oneDimensional, array.oneDimensional);
}

TEST_P(RoundTrip, CsvGivesBackEveryBit) {
    const NumericArray& array = GetParam().array;
    const NumericArray back = parseCsv(formatCsv(array), "t.csv");
    // The 0 by 1 and 0 by 3 arrays have to leave before the general comparison, which would ask
    // for their column counts back.
    if (array.rows == 0) {
        // A file without rows has no columns either.
        EXPECT_EQ(back.rows, 0);
        EXPECT_EQ(back.columns, 0);
        return;
    }
    expectSameArray(back, array);
}

INSTANTIATE_TEST_SUITE_P(Arrays, RoundTrip, ::testing::ValuesIn(roundTripCases()),
                         CaseName());

// A .npy file made by hand: magic, version, header length (2 bytes in 1.0, 4 after), header, data.
std::string npyBytes(int major, std::string_view header, const std::vector<double>& data) {
    // The hex escape ends at the N, which is not a hex digit, so the first byte is 0x93 and the
    // five letters follow it.
    std::string out = "\x93NUMPY";
    out.push_back(static_cast<char>(major));
    out.push_back('\0');
    // Any major version but 1 gets the four-byte length, including the unsupported version 4 of
    // the malformed table, which is refused for its version number.
    const int lengthBytes = major == 1 ? 2 : 4;
    // Lowest byte first: a header of 118 characters gives 0x76, 0x00. The header is taken as it
    // is, without padding, so these files also show that the reader does not depend on the 64-byte
    // alignment the writer produces.
    for (int i = 0; i < lengthBytes; ++i) out.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xff));
    out += header;
    for (double v : data) {
        // Shifting the bits out of an integer gives little-endian bytes on any host, which is what
        // '<f8' promises. A complex value is simply two consecutive doubles here.
        const auto word = std::bit_cast<uint64_t>(v);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((word >> (8 * i)) & 0xff));
    }
    return out;
}

// The data field is in the order of the file, while the expected array is column by column, so the
// two lists differ wherever the reader has to reorder.
struct NpyReadCase {
    const char* name;
    int major;
    const char* header;
    std::vector<double> data;
    NumericArray expected;
};
void PrintTo(const NpyReadCase& c, std::ostream* out) { *out << c.name; }

class NpyRead : public ::testing::TestWithParam<NpyReadCase> {};

TEST_P(NpyRead, GivesColumnMajorValues) {
    const NpyReadCase& c = GetParam();
    expectSameArray(parseNpy(npyBytes(c.major, c.header, c.data), "t.npy"), c.expected);
}

// For shape (2, 3) in C order the file holds the rows 1 2 3 and 4 5 6, which become the columns 1
// 4, 2 5, 3 6; in Fortran order the file already has that sequence and it is kept. Complex data
// alternates real and imaginary parts, so 1, 10, 2, 20 is 1+10j, 2+20j, and each pair must move as
// a unit. The shape (0, 4) keeps its four columns although there is no data.
INSTANTIATE_TEST_SUITE_P(
    Headers, NpyRead,
    ::testing::Values(
        NpyReadCase{"COrder", 1, "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }\n",
                    {1, 2, 3, 4, 5, 6}, realArray(2, 3, {1, 4, 2, 5, 3, 6})},
        NpyReadCase{"FortranOrder", 1, "{'descr': '<f8', 'fortran_order': True, 'shape': (2, 3), }\n",
                    {1, 4, 2, 5, 3, 6}, realArray(2, 3, {1, 4, 2, 5, 3, 6})},
        NpyReadCase{"Version2", 2, "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }\n", {7, 8},
                    realArray(2, 1, {7, 8})},
        NpyReadCase{"Version3", 3, "{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }\n", {9},
                    realArray(1, 1, {9})},
        NpyReadCase{"KeysInAnyOrderNoTrailingComma", 1, "{\"shape\": (3,), 'fortran_order': False, 'descr': '<f8'}",
                    {1, 2, 3}, realArray(3, 1, {1, 2, 3})},
        NpyReadCase{"ComplexCOrder", 1, "{'descr': '<c16', 'fortran_order': False, 'shape': (2, 2), }\n",
                    {1, 10, 2, 20, 3, 30, 4, 40}, complexArray(2, 2, {1, 3, 2, 4}, {10, 30, 20, 40})},
        NpyReadCase{"ComplexFortranOrder", 1, "{'descr': '<c16', 'fortran_order': True, 'shape': (2, 2), }\n",
                    {1, 10, 3, 30, 2, 20, 4, 40}, complexArray(2, 2, {1, 3, 2, 4}, {10, 30, 20, 40})},
        NpyReadCase{"EmptyWithColumns", 1, "{'descr': '<f8', 'fortran_order': False, 'shape': (0, 4), }\n", {},
                    realArray(0, 4, {})}),
    CaseName());

TEST(NpyWrite, HeaderIsPaddedToSixtyFourBytesAndEndsInANewline) {
    for (const RoundTripCase& c : roundTripCases()) {
        SCOPED_TRACE(c.name);
        const std::string bytes = formatNpy(c.array);
        // Ten bytes come before the header: six of magic, two of version and two of length. The
        // size check guards the indexing of bytes 8 and 9 that follows.
        ASSERT_GE(bytes.size(), 10u);
        // The casts matter where char is signed: a length byte of 0x80 or more would otherwise be
        // extended to a negative number and spoil the sum.
        const size_t headerLength = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
        EXPECT_EQ((10 + headerLength) % 64, 0u);
        EXPECT_EQ(bytes[10 + headerLength - 1], '\n');
        // Whatever follows the header must be exactly the elements, 16 bytes for a complex one and
        // 8 for a real one, which also means no data bytes at all for the empty arrays.
        EXPECT_EQ(bytes.size() - 10 - headerLength, static_cast<size_t>(c.array.size()) * (c.array.complex ? 16 : 8));
    }
}

TEST(NpyWrite, WritesNumpysOwnHeaderText) {
    const std::string bytes = formatNpy(realArray(2, 1, {1, 2}, true));
    // The explicit length 10 is needed because the literal contains zero bytes, at which a plain
    // conversion to a string would stop. The length field 0x76 is 118, and 10 + 118 = 128 is a
    // multiple of 64.
    EXPECT_EQ(bytes.substr(0, 10), std::string("\x93NUMPY\x01\x00\x76\x00", 10));
    // The dict takes 57 characters; with the ten bytes before it and the newline that is 68, just
    // past 64, so 60 spaces fill it up to 128.
    EXPECT_EQ(bytes.substr(10, 118), "{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }" + std::string(60, ' ') + "\n");
    const std::string matrix = formatNpy(complexArray(2, 3, {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 0}));
    // Only the start is compared, since the amount of padding is covered by the layout test. The
    // header announces C order even for a matrix, so the writer has to turn the array's columns
    // into rows.
    EXPECT_TRUE(matrix.substr(10).starts_with("{'descr': '<c16', 'fortran_order': False, 'shape': (2, 3), }   "));
}

// The content is a std::string and not a C string because .npy bytes, and one of the CSV cases,
// contain zero bytes.
struct MalformedCase {
    const char* name;
    std::string content;
    std::string message;
};
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class NpyMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(NpyMalformed, IsRefusedNamingTheFile) {
    try {
        parseNpy(GetParam().content, "in.npy");
        // FAIL records the failure and returns from the test, so it is reached only when the
        // parser accepted the input. An exception of another type is not caught here and fails the
        // test as well.
        FAIL() << "no error";
    } catch (const FileError& error) {
        // The whole message is compared, so a change of wording in the reader has to be made in
        // the tables too.
        EXPECT_EQ(error.what(), GetParam().message);
    }
}

// Most cases change one thing in a valid header, so that the intended check is the one that fires.
// ShortHeader keeps 20 bytes: ten before the header and ten of its declared fifteen. Data must
// match the shape exactly, so 16 bytes are refused both where 24 are needed and where 8 are. In
// TooManyElements each dimension is allowed but 65536 * 65536 = 2^32 is not, and a 32-bit product
// would wrap to 0; as that file holds no data, the limit has to be tested before the data size.
INSTANTIATE_TEST_SUITE_P(
    Files, NpyMalformed,
    ::testing::Values(
        MalformedCase{"Empty", "", "in.npy: not a .npy file (it does not start with the .npy magic string)"},
        MalformedCase{"Text", "1,2,3\n", "in.npy: not a .npy file (it does not start with the .npy magic string)"},
        MalformedCase{"Version4", npyBytes(4, "{}", {}), "in.npy: unsupported .npy version 4.0; expected 1.0, 2.0 or 3.0"},
        MalformedCase{"ShortHeader", npyBytes(1, "{'descr': '<f8'", {}).substr(0, 20), "in.npy: truncated .npy header"},
        MalformedCase{"Float32", npyBytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }", {1}),
                      "in.npy: unsupported dtype '<f4'; expected float64 '<f8' or complex128 '<c16'"},
        MalformedCase{"BigEndian", npyBytes(1, "{'descr': '>f8', 'fortran_order': False, 'shape': (1,), }", {1}),
                      "in.npy: unsupported dtype '>f8'; expected float64 '<f8' or complex128 '<c16'"},
        MalformedCase{"Structured",
                      npyBytes(1, "{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': (1,), }", {1}),
                      "in.npy: malformed .npy header: structured dtypes are not supported; expected float64 '<f8' "
                      "or complex128 '<c16'"},
        MalformedCase{"ThreeDimensions",
                      npyBytes(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (1, 1, 1), }", {1}),
                      "in.npy: array of shape (1, 1, 1) has 3 dimensions; expected 1-D or 2-D"},
        MalformedCase{"Scalar", npyBytes(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (), }", {1}),
                      "in.npy: array of shape () has 0 dimensions; expected 1-D or 2-D"},
        MalformedCase{"TruncatedData", npyBytes(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }", {1, 2}),
                      "in.npy: array of shape (3,) needs 24 bytes of data, the file holds 16"},
        MalformedCase{"ExtraData", npyBytes(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }", {1, 2}),
                      "in.npy: array of shape (1,) needs 8 bytes of data, the file holds 16"},
        MalformedCase{"MissingKey", npyBytes(1, "{'descr': '<f8', 'shape': (1,), }", {1}),
                      "in.npy: malformed .npy header: the header dict lacks one of the keys 'descr', 'fortran_order' "
                      "and 'shape'"},
        MalformedCase{"UnknownKey",
                      npyBytes(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (1,), 'extra': 1}", {1}),
                      "in.npy: malformed .npy header: unexpected or repeated key 'extra'; expected 'descr', "
                      "'fortran_order' and 'shape' once each"},
        MalformedCase{"RepeatedKey", npyBytes(1, "{'descr': '<f8', 'descr': '<f8', 'shape': (1,)}", {1}),
                      "in.npy: malformed .npy header: unexpected or repeated key 'descr'; expected 'descr', "
                      "'fortran_order' and 'shape' once each"},
        MalformedCase{"BadOrder", npyBytes(1, "{'descr': '<f8', 'fortran_order': 0, 'shape': (1,), }", {1}),
                      "in.npy: malformed .npy header: expected True or False for 'fortran_order'"},
        MalformedCase{"NegativeDimension", npyBytes(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (-1,), }", {}),
                      "in.npy: malformed .npy header: expected a non-negative integer in 'shape'"},
        MalformedCase{"HugeDimension",
                      npyBytes(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (99999999999,), }", {}),
                      "in.npy: a dimension of the array exceeds the limit of 2147483647 elements"},
        MalformedCase{"TooManyElements",
                      npyBytes(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (65536, 65536), }", {}),
                      "in.npy: array of 65536 by 65536 elements exceeds the limit of 2147483647 elements"},
        MalformedCase{"TextAfterDict", npyBytes(1, "{'descr': '<f8', 'fortran_order': False, 'shape': (1,)} x", {1}),
                      "in.npy: malformed .npy header: text after the header dict"},
        MalformedCase{"UnterminatedString", npyBytes(1, "{'descr: ", {}),
                      "in.npy: malformed .npy header: unterminated string"}),
    CaseName());

// The text is a C string, so a case with a zero byte inside cannot be written in this table.
struct CsvReadCase {
    const char* name;
    const char* text;
    NumericArray expected;
};
void PrintTo(const CsvReadCase& c, std::ostream* out) { *out << c.name; }

class CsvRead : public ::testing::TestWithParam<CsvReadCase> {};

TEST_P(CsvRead, GivesColumnMajorValues) {
    expectSameArray(parseCsv(GetParam().text, "t.csv"), GetParam().expected);
}

// A single complex field makes the whole array complex: 1,2j over 3,4 gives real parts 1 3 0 4 and
// imaginary parts 0 0 2 0 by columns. A sign after an e belongs to the exponent, so 1e+2j is 100j
// and not a sum. Numbers too large for a double, such as 1e999, become infinite instead of being
// refused, and 1-0j keeps its negative zero. The form +- is how NumPy's savetxt writes a negative
// imaginary part.
INSTANTIATE_TEST_SUITE_P(
    Texts, CsvRead,
    ::testing::Values(
        CsvReadCase{"Matrix", "1,2\n3,4\n", realArray(2, 2, {1, 3, 2, 4})},
        CsvReadCase{"NoFinalNewline", "1,2\n3,4", realArray(2, 2, {1, 3, 2, 4})},
        CsvReadCase{"SpacesCrlfBomCommentsBlankLines", "\xEF\xBB\xBF# a comment\r\n 1 ,\t2\r\n\r\n  \n3, 4\r\n",
                    realArray(2, 2, {1, 3, 2, 4})},
        CsvReadCase{"Exponents", "1e-3\n-2.5E+2\n.5\n", realArray(3, 1, {1e-3, -250, 0.5})},
        CsvReadCase{"Specials", "inf\n-inf\n+inf\nnan\n-0\n1e999\n-1e999\n",
                    realArray(7, 1, {inf, -inf, inf, nan, -0.0, inf, -inf})},
        CsvReadCase{"ComplexForms", "1+2j,(3-4j),5j,-6J\n", complexArray(1, 4, {1, 3, 0, 0}, {2, -4, 5, -6})},
        CsvReadCase{"ComplexSpecials", "nan+nanj,inf-infj,1-0j\n",
                    complexArray(1, 3, {nan, inf, 1}, {nan, -inf, -0.0})},
        CsvReadCase{"SavetxtComplex", " (1.0e+00+-2.5e-01j)\n (3.0e+00+4.0e+00j)\n",
                    complexArray(2, 1, {1, 3}, {-0.25, 4})},
        CsvReadCase{"MixedRealAndComplex", "1,2j\n3,4\n", complexArray(2, 2, {1, 3, 0, 4}, {0, 0, 2, 0})},
        CsvReadCase{"ExponentBeforeImaginaryUnit", "1e+2j\n", complexArray(1, 1, {0}, {100})},
        CsvReadCase{"Empty", "", realArray(0, 0, {})},
        CsvReadCase{"OnlyComments", "# nothing\n\n", realArray(0, 0, {})}),
    CaseName());

// A fixture of its own, though the case type is shared, because each fixture is tied to one parser
// and one input name.
class CsvMalformed : public ::testing::TestWithParam<MalformedCase> {};

// Lines and columns in the messages count from 1, and a column is a field, not a character: in
// 1,,2 the empty field is column 2.
TEST_P(CsvMalformed, IsRefusedNamingTheFileAndLine) {
    try {
        parseCsv(GetParam().content, "in.csv");
        FAIL() << "no error";
    } catch (const FileError& error) {
        EXPECT_EQ(error.what(), GetParam().message);
    }
}

// It starts with a space because it is appended directly after the quoted field.
constexpr const char* notANumber =
    " is not a number; expected a real like -0.5 or 1e-3, or a complex like 0.5-0.25j";

INSTANTIATE_TEST_SUITE_P(
    Texts, CsvMalformed,
    ::testing::Values(
        MalformedCase{"EmptyField", "1,,2\n", "in.csv: line 1, column 2: empty field; expected a number"},
        MalformedCase{"TrailingComma", "1,2,\n", "in.csv: line 1, column 3: empty field; expected a number"},
        MalformedCase{"Word", "1\n\nabc\n", std::string("in.csv: line 3, column 1: 'abc'").append(notANumber)},
        MalformedCase{"SpaceSeparated", "1 2\n", std::string("in.csv: line 1, column 1: '1 2'").append(notANumber)},
        MalformedCase{"DoubleSign", "--1\n", std::string("in.csv: line 1, column 1: '--1'").append(notANumber)},
        MalformedCase{"NoImaginaryUnit", "1+2\n", std::string("in.csv: line 1, column 1: '1+2'").append(notANumber)},
        MalformedCase{"TwoImaginaryUnits", "1+2jj\n",
                      std::string("in.csv: line 1, column 1: '1+2jj'").append(notANumber)},
        MalformedCase{"Hexadecimal", "0x10\n", std::string("in.csv: line 1, column 1: '0x10'").append(notANumber)},
        // Bytes that would cut the message short or act on a terminal are shown escaped.
        MalformedCase{"Nul", std::string("1,2\0junk\n", 9),
                      std::string("in.csv: line 1, column 2: '2\\x00junk'").append(notANumber)},
        MalformedCase{"ControlBytes", "\x1b[2J\x7f\n",
                      std::string("in.csv: line 1, column 1: '\\x1b[2J\\x7f'").append(notANumber)},
        MalformedCase{"LongFieldIsShortened", std::string(50, '7') + "x\n",
                      std::string("in.csv: line 1, column 1: '" + std::string(40, '7') + "...'").append(notANumber)},
        MalformedCase{"RaggedRows", "1,2\n3\n",
                      "in.csv: line 2 has 1 columns, line 1 has 2; every row needs the same number of columns"},
        MalformedCase{"RaggedAfterComment", "# c\n1\n2,3\n",
                      "in.csv: line 3 has 2 columns, line 2 has 1; every row needs the same number of columns"}),
    CaseName());

TEST(CsvWrite, PrintsSeventeenDigitsAndNumpyComplexForm) {
    // Seventeen significant digits are enough to restore any double exactly, at the price of 0.1
    // printing its rounding error. The list is by columns, so the first text row takes its first
    // and third values.
    EXPECT_EQ(formatCsv(realArray(2, 2, {0.1, 1, -2, 1.0 / 3})), "0.10000000000000001,-2\n1,0.33333333333333331\n");
    // The imaginary part always carries a sign, even for zero and nan, since that sign is what
    // separates it from the real part.
    EXPECT_EQ(formatCsv(complexArray(1, 3, {1, -0.0, inf}, {-2, 0.0, nan})), "1-2j,-0+0j,inf+nanj\n");
}

TEST(FormatOfPath, FollowsTheExtensionInAnyCase) {
    EXPECT_EQ(formatOfPath("a/b.npy"), FileFormat::npy);
    EXPECT_EQ(formatOfPath("B.NPY"), FileFormat::npy);
    EXPECT_EQ(formatOfPath("x.Csv"), FileFormat::csv);
    // The bare name npy has no dot and so no extension, and in x.npy.gz only the last extension
    // counts.
    for (const char* bad : {"x.txt", "x", "npy", "x.npy.gz"}) {
        SCOPED_TRACE(bad);
        try {
            formatOfPath(bad);
            FAIL() << "no error";
        } catch (const FileError& error) {
            EXPECT_EQ(error.what(), std::string(bad) + ": unknown file type; expected a name ending in .npy or .csv");
        }
    }
}

// Unlike the round trips in memory, this goes through real files, and the format is chosen by the
// name alone on both the way out and the way back.
TEST_F(FileTest, WriteThenReadGivesBackTheArrayInBothFormats) {
    const NumericArray array = complexArray(3, 2, {1, 2, 3, 4, 5, 6}, {-1, -2, -3, 0.5, 0.25, -0.0});
    for (const char* name : {"a.npy", "a.csv"}) {
        SCOPED_TRACE(name);
        writeArray(path(name), array);
        expectSameArray(readArray(path(name)), array);
    }
    // Exactly the two names are expected, so a temporary file left behind by writing would fail
    // the test.
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.csv", "a.npy"}));
}

TEST_F(FileTest, ReadErrorsNameTheFile) {
    // The directory carries a valid extension so that the choice of format succeeds and the error
    // comes from reading it.
    fs::create_directory(path("dir.csv"));
    put(path("bad.csv"), "1,x\n");
    // The full path has to appear in each message, and it is known only at run time, so the cases
    // are built here and not in a static table. A parse error is prefixed with the same path as a
    // failure to open.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {path("none.npy"), path("none.npy") + ": cannot open: No such file or directory"},
        {path("dir.csv"), path("dir.csv") + ": is a directory, not a file"},
        {path("bad.csv"), path("bad.csv") + ": line 1, column 2: 'x'" + notANumber},
    };
    for (const auto& [source, message] : cases) {
        SCOPED_TRACE(source);
        try {
            readArray(source);
            FAIL() << "no error";
        } catch (const FileError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

}  // namespace
}  // namespace brovatil::cli
