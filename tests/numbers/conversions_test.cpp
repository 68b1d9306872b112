// Host arrays into number arrays: each number built from its double is the number that building
// it at zero and then assigning the double gives, in every mode; a failure while building frees
// everything built; numbers built in double mode are known to be so; output arrays are filled in
// every element.
#include "numbers/conversions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/large_blocks.hpp"
#include "runtime/error.hpp"
#include "runtime/large_blocks.hpp"
#include "support/plugin_calls.hpp"

namespace brovatil {
namespace {

// Values at the edges of the double format: signed zeros, the smallest denormals, a value that
// 24 bits round, the largest finite, infinities and NaN.
std::vector<double> edgeValues() {
    const double denormal = std::numeric_limits<double>::denorm_min();
    return {0.0, -0.0, denormal, -3 * denormal, 1.0 / 3.0, -1.0 - std::ldexp(1.0, -30),
            std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
}

// Same value bits (NaN's sign and payload aside, which rounding to double may change), precision
// and mode.
void expectSameNumber(const number& got, const number& expected) {
    EXPECT_EQ(got.isMultiplePrecision(), expected.isMultiplePrecision());
    EXPECT_EQ(got.precision(), expected.precision());
    const double a = got.todouble(), b = expected.todouble();
    if (std::isnan(b)) {
        EXPECT_TRUE(std::isnan(a));
    } else {
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << a << " against " << b;
    }
}

// The number the conversion used to make: built at zero with the defaults, then assigned.
number assignedAfterZero(double value) {
    number result = zeroNumber();
    result = value;
    return result;
}

struct Defaults {
    const char* name;
    unsigned long precision;
    bool force;
};

const Defaults defaultsCases[] = {
    {"DoubleMode", 53, false},
    {"ForcedMultipleOf24Bits", 24, true},  // 1/3 and -1 - 2^-30 round
    {"Multiple80Bits", 80, false},
};

class Conversions : public ::testing::TestWithParam<Defaults> {
protected:
    void SetUp() override {
        savedPrecision_ = number::getDefaultPrecision();
        savedForce_ = number::getDefaultForceMultiplePrecision();
        number::setDefaultPrecision(GetParam().precision, GetParam().force);
    }
    void TearDown() override { number::setDefaultPrecision(savedPrecision_, savedForce_); }

private:
    unsigned long savedPrecision_ = 0;
    bool savedForce_ = false;
};

TEST_P(Conversions, NumbersBuiltFromTheInputAreThoseAssignedAfterZero) {
    const std::vector<double> re = edgeValues();
    std::vector<double> im(re.rbegin(), re.rend());
    const int32_t rows = static_cast<int32_t>(re.size()) / 2;
    std::vector<number> expectedRe, expectedIm;
    for (size_t i = 0; i < re.size(); ++i) {
        expectedRe.push_back(assignedAfterZero(re[i]));
        expectedIm.push_back(assignedAfterZero(im[i]));
    }
    const number zero = zeroNumber();
    const kov::Array real = testing_support::doubles({rows, 2}, re);
    const kov::Array pairsIn = testing_support::doubles({rows, 2}, re, im);
    const uint32_t working = 70;

    const RealNumbers numbers = toRealNumbers(real.get(), rows, 2, working);
    EXPECT_EQ(number::getDefaultPrecision(), working);
    number::setDefaultPrecision(GetParam().precision, GetParam().force);
    const ComplexNumbers pairs = toComplexNumbers(pairsIn.get(), rows, 2, working);
    number::setDefaultPrecision(GetParam().precision, GetParam().force);
    const ComplexNumbers realPairs = toComplexNumbers(real.get(), rows, 2, working);
    ASSERT_EQ(numbers.size(), static_cast<int64_t>(re.size()));
    for (size_t i = 0; i < re.size(); ++i) {
        SCOPED_TRACE("element " + std::to_string(i));
        const auto at = static_cast<int64_t>(i);
        expectSameNumber(numbers[at], expectedRe[i]);
        expectSameNumber(pairs[at].re, expectedRe[i]);
        expectSameNumber(pairs[at].im, expectedIm[i]);
        expectSameNumber(realPairs[at].re, expectedRe[i]);
        expectSameNumber(realPairs[at].im, zero);  // no imaginary data: every im is zero
    }
    // Read only through const access, so what the build knew still holds.
    const bool doubleMode = GetParam().precision <= 53 && !GetParam().force;
    EXPECT_EQ(numbers.knownDoubleMode(), doubleMode);
    EXPECT_EQ(pairs.knownDoubleMode(), doubleMode);
}

INSTANTIATE_TEST_SUITE_P(Table, Conversions, ::testing::ValuesIn(defaultsCases),
                         [](const ::testing::TestParamInfo<Defaults>& param) { return std::string(param.param.name); });

// Counts its live instances, to show that a failed build destroys every element it built.
struct Counted {
    static inline int live = 0;
    Counted() { ++live; }
    ~Counted() { --live; }
};

TEST(NumberArrayBuild, AFailureDestroysWhatWasBuiltAndFreesTheBlock) {
    for (int64_t failAt : {int64_t{0}, int64_t{1}, int64_t{4095}, int64_t{4096}, int64_t{9999}}) {
        SCOPED_TRACE("failure at element " + std::to_string(failAt));
        EXPECT_THROW(NumberArray<Counted>(10000, false,
                                          [&](Counted* place, int64_t i) {
                                              if (i == failAt) throw std::bad_alloc();
                                              new (place) Counted();
                                          }),
                     std::bad_alloc);
        EXPECT_EQ(Counted::live, 0);
    }
    {
        const NumberArray<Counted> whole(10000, false, [](Counted* place, int64_t) { new (place) Counted(); });
        EXPECT_EQ(Counted::live, 10000);
    }
    EXPECT_EQ(Counted::live, 0);
}

// Double mode is known from the build until an element is open to change: any non-const access
// forgets it, a move takes it along.
TEST(NumberArrayBuild, DoubleModeIsKnownUntilAnElementIsOpenToChange) {
    RealNumbers built(3);
    ComplexNumbers pairs(3);
    EXPECT_TRUE(built.knownDoubleMode());
    EXPECT_TRUE(pairs.knownDoubleMode());
    EXPECT_FALSE(RealNumbers(0).knownDoubleMode());  // nothing built
    RealNumbers moved(std::move(built));
    EXPECT_TRUE(moved.knownDoubleMode());
    EXPECT_FALSE(built.knownDoubleMode());  // NOLINT(bugprone-use-after-move): a moved-from array is empty
    moved[1] = 2.0;
    EXPECT_FALSE(moved.knownDoubleMode());
    static_cast<void>(pairs.data());
    EXPECT_FALSE(pairs.knownDoubleMode());
    const RealNumbers copiesOnly(4, false, [](number* place, int64_t) { new (place) number(1.0, 53, false); });
    EXPECT_FALSE(copiesOnly.knownDoubleMode());  // built without saying so
}

// Output arrays are made to fill and may take a block kept from an earlier array: every element
// must be written, whatever the block held (here a NaN pattern in every byte).
TEST(NumberArrayOutputs, EveryElementIsWrittenOverWhatAKeptBlockHeld) {
    constexpr int32_t rows = 1 << 18;  // 4 MiB of doubles per part, the smallest kept block
    constexpr int32_t cols = 2;
    constexpr std::size_t bytes = std::size_t{rows} * cols * sizeof(double);
    const auto valueAt = [](int64_t i) { return std::ldexp(static_cast<double>(i % 65521) - 32000.0, -15); };
    const RealNumbers numbers(int64_t{rows} * cols, true,
                              [&](number* place, int64_t i) { new (place) number(valueAt(i), 53, false); });
    const ComplexNumbers pairs(int64_t{rows} * cols, true, [&](ComplexNumber* place, int64_t i) {
        new (place) ComplexNumber(valueAt(i), -valueAt(i + 7), 53, false);
    });
    const int32_t dims[] = {rows, cols};
    const auto poisonKeptBlocks = [] {
        kov::emptyBlockCache();
        void* blocks[2] = {kovTakeLargeBlock(bytes), kovTakeLargeBlock(bytes)};
        for (void* block : blocks) {
            std::memset(block, 0xff, bytes);
            kovGiveBackLargeBlock(block, bytes);
        }
    };
    const auto expectValues = [&](const kov::Array& array, bool complex) {
        const double* re = ulaGetRealData(array.get());
        const double* im = complex ? ulaGetImaginaryData(array.get()) : nullptr;
        int64_t wrong = 0;
        for (int64_t i = 0; i < int64_t{rows} * cols; ++i) {
            wrong += re[i] != valueAt(i) ? 1 : 0;
            if (complex) wrong += im[i] != -valueAt(i + 7) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0);
    };
    poisonKeptBlocks();
    const kov::Array real(realNumbersToArray(numbers, 2, dims));
    EXPECT_EQ(kov::blockCacheBytes(), static_cast<int64_t>(bytes));  // one of the two was taken
    expectValues(real, false);
    poisonKeptBlocks();
    const kov::Array complex(complexNumbersToMatrix(pairs, rows, cols));
    EXPECT_EQ(kov::blockCacheBytes(), 0);
    expectValues(complex, true);
}

// In multiple precision every element owns a block: one that fails part way (here a precision
// beyond the maximum, refused by the number itself) leaves none behind (LeakSanitizer and
// valgrind see any), and leaves the defaults as they were.
TEST(NumberArrayBuild, AMultiplePrecisionBuildThatFailsFreesItsNumbers) {
    const unsigned long saved = number::getDefaultPrecision();
    const bool savedForce = number::getDefaultForceMultiplePrecision();
    number::setDefaultPrecision(90, false);
    EXPECT_THROW(RealNumbers(5000, false,
                             [](number* place, int64_t i) {
                                 new (place) number(0.25, i < 4500 ? 90 : number::maxPrecision + 1, false);
                             }),
                 kov::HostError);
    EXPECT_EQ(number::getDefaultPrecision(), 90u);
    number::setDefaultPrecision(saved, savedForce);
}

}  // namespace
}  // namespace brovatil
