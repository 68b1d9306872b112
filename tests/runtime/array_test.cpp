// Tests of the host's array store: shapes, data, object arrays, the size cap and the error call.
#include "runtime/array.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <complex>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/error.hpp"

namespace {

using kov::Array;

// Overrides quantize with an empty body: the tests below check which object an array holds and who
// owns it, so no quantized result is needed.
class TestQuantizer final : public Quantizer {
public:
    void quantize(number*) override {}
};

// Reads the shape through the pointer-and-count calls and copies it into a vector, so the result
// does not depend on the array's lifetime. Comparing it with kov::dimensions checks that both ways
// of reading agree.
std::vector<int32_t> ulaDims(const HostArray* array) {
    const int32_t* dims = ulaGetDimensions(array);
    return std::vector<int32_t>(dims, dims + ulaGetDimensionCount(array));
}

// Turns doubles into their bit patterns so that comparisons are exact: 0.0 and -0.0 compare equal
// as doubles but differ here, and a NaN matches itself when its bits match.
std::vector<uint64_t> bits(const std::vector<double>& values) {
    std::vector<uint64_t> result;
    for (double value : values) {
        result.push_back(std::bit_cast<uint64_t>(value));
    }
    return result;
}

// Runs `create` and returns the text of the HostError it raises; fails when it raises none.
template <class Create>
std::string hostErrorText(Create create) {
    // Catches HostError alone; an exception of another type passes through to GoogleTest, which
    // reports it as a failure of the running test.
    try {
        create();
    } catch (const kov::HostError& error) {
        return error.what();
    }
    // ADD_FAILURE records the failure and continues, which a function returning a string needs;
    // the fatal FAIL compiles only in functions returning void.
    ADD_FAILURE() << "no HostError raised";
    return {};
}

// Pairs the arguments of one creation call with the shape expected back. `requested` and `dims`
// differ where the store pads the shape: {5} must come back as {5, 1}.
struct ShapeCase {
    const char* name;
    std::vector<int32_t> requested;  // a single entry pair means ulaCreateDoubleMatrix
    // Selects the creation call. When true, `requested` must have at least two entries, because
    // the test reads requested[0] and requested[1] without checking the size.
    bool matrixCall;
    int32_t complexity;
    std::vector<int32_t> dims;
    int32_t elements;
    // Product of the dimensions after the first: {4, 2, 3} gives 2 * 3 = 6. It does not depend on
    // the row count, so {0, 7} has 0 elements but n is 7.
    int32_t n;
};

// GoogleTest finds this overload through the namespace of ShapeCase and prints the case name in
// its messages instead of the raw bytes of the struct.
void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }

class UlaShapeTest : public testing::TestWithParam<ShapeCase> {};

TEST_P(UlaShapeTest, CreatesZeroFilledArrayOfThatShape) {
    const ShapeCase& c = GetParam();
    // Taken as a baseline, so the checks look at the change in the count and do not assume that no
    // other array is alive.
    const int64_t before = kov::liveArrayCount();
    {
        // `array` takes ownership of the raw pointer. The enclosing block ends its life before the
        // last check, which expects the live count to be back at the baseline.
        Array array(c.matrixCall
                        ? ulaCreateDoubleMatrix(c.requested[0], c.requested[1], c.complexity)
                        : ulaCreateNumericArray(static_cast<int32_t>(c.requested.size()),
                                                c.requested.data(), kovDoubleClassId, c.complexity));
        EXPECT_EQ(kov::liveArrayCount(), before + 1);
        EXPECT_EQ(kov::arrayClass(array.get()), kov::ArrayClass::doubleArray);
        EXPECT_EQ(ulaDims(array.get()), c.dims);
        EXPECT_EQ(kov::dimensions(array.get()), c.dims);
        EXPECT_EQ(ulaGetNumberOfElements(array.get()), c.elements);
        EXPECT_EQ(ulaGetN(array.get()), c.n);
        EXPECT_TRUE(ulaIsClass(array.get(), "double"));
        EXPECT_FALSE(ulaIsClass(array.get(), "embedded.quantizer"));
        // Zero bits stand for +0.0, so an element filled with -0.0 would fail the comparison.
        const std::vector<uint64_t> zeros(static_cast<size_t>(c.elements), 0);
        EXPECT_EQ(bits(kov::realPart(array.get())), zeros);
        const bool complex = c.complexity == 1;
        EXPECT_EQ(ulaHasImaginaryData(array.get()), complex);
        EXPECT_EQ(kov::isComplexMarked(array.get()), complex);
        // An empty complex array is expected to return a null imaginary pointer although
        // ulaHasImaginaryData is true, so a null pointer alone does not show that an array is
        // real.
        EXPECT_EQ(ulaGetImaginaryData(array.get()) != nullptr, complex && c.elements > 0);
        // For a real array the imaginary part reads as an empty vector, not as a vector of zeros.
        EXPECT_EQ(bits(kov::imagPart(array.get())), complex ? zeros : std::vector<uint64_t>{});
    }
    EXPECT_EQ(kov::liveArrayCount(), before);
}

// Covers the edges of the shape rules: trailing ones are kept, missing dimensions are padded with
// 1 up to two, and an empty list becomes 1 by 1 with one element. ZeroRowsWideN has 0 elements
// while its n is 2147483647, the largest value allowed.
INSTANTIATE_TEST_SUITE_P(
    Shapes, UlaShapeTest,
    testing::Values(ShapeCase{"Matrix3x4", {3, 4}, true, 0, {3, 4}, 12, 4},
                    ShapeCase{"ComplexMatrix2x5", {2, 5}, true, 1, {2, 5}, 10, 5},
                    ShapeCase{"NoRows", {0, 7}, true, 0, {0, 7}, 0, 7},
                    ShapeCase{"Cube4x2x3", {4, 2, 3}, false, 0, {4, 2, 3}, 24, 6},
                    ShapeCase{"ComplexCube4x2x3", {4, 2, 3}, false, 1, {4, 2, 3}, 24, 6},
                    ShapeCase{"TrailingOnesKept", {4, 2, 1, 1}, false, 0, {4, 2, 1, 1}, 8, 2},
                    ShapeCase{"OneDimensionPadded", {5}, false, 0, {5, 1}, 5, 1},
                    ShapeCase{"NoDimensionsPadded", {}, false, 0, {1, 1}, 1, 1},
                    ShapeCase{"ZeroRowsWideN", {0, 1, 2147483647}, false, 0, {0, 1, 2147483647}, 0,
                              2147483647}),
    [](const testing::TestParamInfo<ShapeCase>& test) { return std::string(test.param.name); });

TEST(ArrayBuilders, DoubleArrayKeepsDataColumnMajor) {
    const int32_t dims[] = {4, 2, 3};
    // Real and imaginary values differ in sign and scale, so swapped parts or shifted elements
    // show up. The first imaginary value is -0.25 * 0 = -0.0, so the bit comparison also checks
    // that the sign of zero survives.
    std::vector<double> real(24), imag(24);
    for (size_t i = 0; i < real.size(); ++i) {
        real[i] = 0.5 * static_cast<double>(i);
        imag[i] = -0.25 * static_cast<double>(i);
    }
    Array array = kov::makeDoubleArray(dims, real, imag);
    EXPECT_EQ(ulaDims(array.get()), (std::vector<int32_t>{4, 2, 3}));
    EXPECT_EQ(ulaGetN(array.get()), 6);
    EXPECT_TRUE(ulaHasImaginaryData(array.get()));
    EXPECT_TRUE(kov::isComplexMarked(array.get()));
    EXPECT_EQ(bits(kov::realPart(array.get())), bits(real));
    EXPECT_EQ(bits(kov::imagPart(array.get())), bits(imag));
    // Index 23 is the last element, 0.5 * 23 = 11.5. In column-major order it is row 3, column 1,
    // page 2, counted from 0: 3 + 4 * (1 + 2 * 2) = 23.
    EXPECT_EQ(std::bit_cast<uint64_t>(ulaGetRealData(array.get())[23]), std::bit_cast<uint64_t>(11.5));
    EXPECT_EQ(std::bit_cast<uint64_t>(ulaGetImaginaryData(array.get())[5]), std::bit_cast<uint64_t>(-1.25));
}

TEST(ArrayBuilders, RealMatrixHasNoImaginaryData) {
    const std::vector<double> real = {1, 2, 3, 4, 5, 6};
    Array array = kov::makeDoubleMatrix(3, 2, real);
    EXPECT_EQ(kov::dimensions(array.get()), (std::vector<int32_t>{3, 2}));
    EXPECT_FALSE(kov::isComplexMarked(array.get()));
    EXPECT_FALSE(ulaHasImaginaryData(array.get()));
    EXPECT_EQ(ulaGetImaginaryData(array.get()), nullptr);
    EXPECT_EQ(bits(kov::realPart(array.get())), bits(real));
}

TEST(ArrayBuilders, ComplexMarkWithoutImaginaryDataReadsAsReal) {
    const int32_t dims[] = {2, 2};
    const std::vector<double> real = {1, -2, 3, -4};
    // The last argument sets the complex mark although the imaginary data is empty. Mark and data
    // are separate properties: isComplexMarked is true here while ulaHasImaginaryData is false.
    Array array = kov::makeDoubleArray(dims, real, {}, true);
    EXPECT_TRUE(kov::isComplexMarked(array.get()));
    EXPECT_FALSE(ulaHasImaginaryData(array.get()));
    EXPECT_EQ(ulaGetImaginaryData(array.get()), nullptr);
    EXPECT_TRUE(kov::imagPart(array.get()).empty());
    EXPECT_EQ(bits(kov::realPart(array.get())), bits(real));
}

TEST(ArrayBuilders, ComplexArraySplitsParts) {
    const int32_t dims[] = {1, 3};
    // The third value has a real part of -0.0, which must keep its sign when the pairs are split
    // into separate real and imaginary data.
    const std::vector<std::complex<double>> values = {{1, -1}, {0.5, 2}, {-0.0, 0}};
    Array array = kov::makeComplexArray(dims, values);
    EXPECT_TRUE(ulaHasImaginaryData(array.get()));
    EXPECT_EQ(bits(kov::realPart(array.get())), bits({1, 0.5, -0.0}));
    EXPECT_EQ(bits(kov::imagPart(array.get())), bits({-1, 2, 0}));
}

TEST(ArrayBuilders, ZerosWithAndWithoutImaginaryData) {
    const int32_t dims[] = {2, 3, 2};
    for (bool complex : {false, true}) {
        SCOPED_TRACE(complex ? "complex" : "real");
        Array array = kov::makeZeros(dims, complex);
        EXPECT_EQ(ulaGetNumberOfElements(array.get()), 12);
        EXPECT_EQ(ulaGetN(array.get()), 6);
        EXPECT_EQ(ulaHasImaginaryData(array.get()), complex);
        EXPECT_EQ(bits(kov::realPart(array.get())), std::vector<uint64_t>(12, 0));
        EXPECT_EQ(kov::imagPart(array.get()).size(), complex ? 12u : 0u);
    }
}

TEST(ArrayBuilders, EmptyComplexArrayStillHasImaginaryData) {
    const int32_t dims[] = {0, 3};
    // With no elements there is no data to reveal complexity, so the array itself has to remember
    // it. The arrayOf helper of the property tests relies on this to keep an empty operand
    // complex.
    Array array = kov::makeZeros(dims, true);
    EXPECT_EQ(ulaGetNumberOfElements(array.get()), 0);
    EXPECT_TRUE(ulaHasImaginaryData(array.get()));
}

TEST(ObjectArrays, HoldQuantizerUnderClassName) {
    auto quantizer = std::make_shared<TestQuantizer>();
    const int64_t before = kov::liveArrayCount();
    {
        Array array = kov::makeQuantizerArray(quantizer, "quantum.cquantizer");
        // One reference is the local variable and the other belongs to the array, so the array
        // shares ownership instead of only pointing at the object.
        EXPECT_EQ(quantizer.use_count(), 2);
        EXPECT_EQ(kov::liveArrayCount(), before + 1);
        EXPECT_EQ(kov::arrayClass(array.get()), kov::ArrayClass::objectArray);
        // An object array counts as a single 1 by 1 element, yet the numeric accessors below
        // return null or empty for it.
        EXPECT_EQ(ulaDims(array.get()), (std::vector<int32_t>{1, 1}));
        EXPECT_EQ(ulaGetNumberOfElements(array.get()), 1);
        EXPECT_EQ(ulaGetN(array.get()), 1);
        EXPECT_EQ(ulaGetRealData(array.get()), nullptr);
        EXPECT_EQ(ulaGetImaginaryData(array.get()), nullptr);
        EXPECT_FALSE(ulaHasImaginaryData(array.get()));
        EXPECT_TRUE(ulaIsClass(array.get(), "quantum.cquantizer"));
        // The name differs from the stored one by a single letter, which shows that a similar
        // class name does not match.
        EXPECT_FALSE(ulaIsClass(array.get(), "quantum.quantizer"));
        EXPECT_FALSE(ulaIsClass(array.get(), "double"));
        EXPECT_EQ(kov::heldQuantizer(array.get()).get(), quantizer.get());
        EXPECT_EQ(kov::objectClassName(array.get()), "quantum.cquantizer");
        EXPECT_TRUE(kov::realPart(array.get()).empty());
    }
    // Destroying the array must drop its reference; a count still at 2 would mean the quantizer
    // leaks.
    EXPECT_EQ(quantizer.use_count(), 1);
    EXPECT_EQ(kov::liveArrayCount(), before);
}

TEST(ObjectArrays, DefaultClassNameIsEmbeddedQuantizer) {
    Array array = kov::makeQuantizerArray(std::make_shared<TestQuantizer>());
    EXPECT_TRUE(ulaIsClass(array.get(), "embedded.quantizer"));
}

TEST(ObjectArrays, EmptyObjectArrayPassesClassCheckWithoutObject) {
    // Class name and held object are independent: this array passes ulaIsClass but heldQuantizer
    // returns null, so code that has checked the class must still check the pointer.
    Array array = kov::makeEmptyObjectArray("VazeDuvizozi.Quantizer");
    EXPECT_TRUE(ulaIsClass(array.get(), "VazeDuvizozi.Quantizer"));
    EXPECT_EQ(kov::heldQuantizer(array.get()), nullptr);
    EXPECT_EQ(ulaGetNumberOfElements(array.get()), 1);
}

TEST(ObjectArrays, QuantizerArrayNeedsQuantizer) {
    // A null quantizer is refused with an error that names the other builder, so an object array
    // without an object is made only on explicit request.
    EXPECT_EQ(hostErrorText([] { kov::makeQuantizerArray(nullptr); }),
              "makeQuantizerArray needs a quantizer; use makeEmptyObjectArray for an object array "
              "without one.");
}

TEST(ObjectArrays, DoubleArrayHasNoObject) {
    Array array = kov::makeDoubleMatrix(1, 1, std::vector<double>{2});
    // Asking a double array for its object or class name is not an error; the answers are null and
    // an empty name.
    EXPECT_EQ(kov::heldQuantizer(array.get()), nullptr);
    EXPECT_EQ(kov::objectClassName(array.get()), "");
}

struct RefusedCase {
    const char* name;
    std::vector<int32_t> dims;
    const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

// Two limits apply: the element count and the product of the dimensions after the first, so {0,
// 50000, 50000} is refused at 2500000000 despite having 0 elements. Three factors of 2147483647 no
// longer fit in 64 bits, so the message gives a bound instead of the product. Dimension positions
// in the messages count from 1.
const RefusedCase refusedShapes[] = {
    {"TooManyElements", {70000, 70000},
     "Array of 4900000000 elements exceeds the maximum of 2147483647 elements."},
    {"OneOverCap", {2, 1073741824},
     "Array of 2147483648 elements exceeds the maximum of 2147483647 elements."},
    {"ColumnsOverCapWithNoRows", {0, 50000, 50000},
     "Array dimensions after the first multiply to 2500000000, which exceeds the maximum of "
     "2147483647."},
    {"ProductBeyond64Bits", {2147483647, 2147483647, 2147483647},
     "Array of more than 9223372036854775807 elements exceeds the maximum of 2147483647 elements."},
    {"ColumnsBeyond64Bits", {0, 2147483647, 2147483647, 2147483647},
     "Array dimensions after the first multiply to more than 9223372036854775807, which exceeds the "
     "maximum of 2147483647."},
    {"NegativeRows", {-1, 3}, "Dimension 1 of the array is -1; dimensions must be 0 or more."},
    {"NegativeThirdDimension", {2, 3, -4},
     "Dimension 3 of the array is -4; dimensions must be 0 or more."},
};

class RefusedShapeTest : public testing::TestWithParam<RefusedCase> {};

// Every creation path refuses the shape before allocating: no array exists afterwards.
TEST_P(RefusedShapeTest, EveryCreationPathRaisesHostError) {
    const RefusedCase& c = GetParam();
    const int64_t before = kov::liveArrayCount();
    const auto count = static_cast<int32_t>(c.dims.size());
    EXPECT_EQ(hostErrorText([&] { ulaCreateNumericArray(count, c.dims.data(), kovDoubleClassId, 0); }),
              c.message);
    EXPECT_EQ(hostErrorText([&] { ulaCreateNumericArray(count, c.dims.data(), kovDoubleClassId, 1); }),
              c.message);
    EXPECT_EQ(hostErrorText([&] { kov::makeZeros(c.dims, true); }), c.message);
    // The single value does not fit these shapes either, yet the shape message is expected, so the
    // shape must be checked before the data length.
    EXPECT_EQ(hostErrorText([&] { kov::makeDoubleArray(c.dims, std::vector<double>{1.0}); }), c.message);
    EXPECT_EQ(hostErrorText([&] { kov::makeComplexArray(c.dims, {}); }), c.message);
    // The matrix calls take exactly two dimensions, so the longer shapes cannot go through them.
    if (c.dims.size() == 2) {
        EXPECT_EQ(hostErrorText([&] { ulaCreateDoubleMatrix(c.dims[0], c.dims[1], 0); }), c.message);
        EXPECT_EQ(hostErrorText([&] { kov::makeDoubleMatrix(c.dims[0], c.dims[1], {}); }), c.message);
    }
    EXPECT_EQ(kov::liveArrayCount(), before);
}

// The case name becomes part of the test name, so it must be unique within the suite and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    SizeCap, RefusedShapeTest, testing::ValuesIn(refusedShapes),
    [](const testing::TestParamInfo<RefusedCase>& test) { return std::string(test.param.name); });

TEST(UlaCreation, RefusesBadArguments) {
    const int32_t dims[] = {2, 2};
    struct Case {
        const char* name;
        // std::function lets lambdas of different types share one array. They capture locals by
        // reference, which holds because they run before the test returns.
        std::function<void()> create;
        const char* message;
    };
    // Each entry has one bad argument and otherwise valid ones, so the expected message can come
    // from just one check.
    const Case cases[] = {
        {"ClassId", [&] { ulaCreateNumericArray(2, dims, 5, 0); },
         "Class identifier 5 is not supported; the only class is 6 (double)."},
        {"NegativeDimensionCount", [&] { ulaCreateNumericArray(-1, dims, kovDoubleClassId, 0); },
         "Dimension count -1 is negative; it must be 0 or more."},
        {"NumericComplexity", [&] { ulaCreateNumericArray(2, dims, kovDoubleClassId, 2); },
         "Complexity 2 is not allowed; use 0 (real) or 1 (complex)."},
        {"MatrixComplexity", [] { ulaCreateDoubleMatrix(2, 2, -1); },
         "Complexity -1 is not allowed; use 0 (real) or 1 (complex)."},
    };
    const int64_t before = kov::liveArrayCount();
    for (const Case& c : cases) {
        // Adds the case name to failure messages, since all cases run through the same lines of
        // the loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hostErrorText(c.create), c.message);
    }
    EXPECT_EQ(kov::liveArrayCount(), before);
}

TEST(ArrayBuilders, RefuseDataOfWrongLength) {
    const int32_t dims[] = {2, 3};
    // The 2 by 3 shape needs 6 values, so 5 is one too few and 7 one too many. The imaginary cases
    // pass six real values, so the real data check succeeds and the imaginary one is reached.
    const std::vector<double> five(5), six(6), seven(7);
    const std::vector<std::complex<double>> fiveComplex(5);
    struct Case {
        const char* name;
        std::function<void()> create;
        const char* message;
    };
    const Case cases[] = {
        {"RealShort", [&] { kov::makeDoubleArray(dims, five); },
         "Real data of 5 values given for an array of 6 elements; it must hold exactly one value per "
         "element."},
        {"MatrixRealLong", [&] { kov::makeDoubleMatrix(2, 3, seven); },
         "Real data of 7 values given for an array of 6 elements; it must hold exactly one value per "
         "element."},
        {"ImaginaryShort", [&] { kov::makeDoubleArray(dims, six, five); },
         "Imaginary data of 5 values given for an array of 6 elements; it must be empty or hold "
         "exactly one value per element."},
        {"MatrixImaginaryLong", [&] { kov::makeDoubleMatrix(2, 3, six, seven); },
         "Imaginary data of 7 values given for an array of 6 elements; it must be empty or hold "
         "exactly one value per element."},
        {"Complex", [&] { kov::makeComplexArray(dims, fiveComplex); },
         "Complex data of 5 values given for an array of 6 elements; it must hold exactly one value "
         "per element."},
    };
    const int64_t before = kov::liveArrayCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hostErrorText(c.create), c.message);
    }
    EXPECT_EQ(kov::liveArrayCount(), before);
}

TEST(HostErrors, CarryTheTextExactly) {
    // Quotes, a line break and %s must arrive unchanged; a path that used the text as a printf
    // format would alter it or read a missing argument.
    const std::string text = "Some \"quoted\" text: 42%s\n";
    EXPECT_EQ(hostErrorText([&] { kovErrMsgTxt(text.c_str()); }), text);
    EXPECT_EQ(hostErrorText([&] { kov::raiseHostError(text); }), text);
    try {
        // Catching std::runtime_error shows that callers can handle the error without knowing
        // HostError. The return in the handler ends the test, so the failure at the end is reached
        // only if the call comes back normally.
        kovErrMsgTxt("as runtime_error");
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "as runtime_error");
        return;
    }
    ADD_FAILURE() << "kovErrMsgTxt returned";
}

TEST(ArrayOwnership, DestroyArrayAcceptsNull) {
    const int64_t before = kov::liveArrayCount();
    kov::destroyArray(nullptr);
    // The creation call returns a raw pointer that the caller must release. Here it goes straight
    // to destroyArray without an Array owner, and the count must return to the baseline.
    kov::destroyArray(ulaCreateDoubleMatrix(1, 1, 0));
    EXPECT_EQ(kov::liveArrayCount(), before);
}

}  // namespace
