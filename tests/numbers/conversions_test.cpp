// Host arrays into number arrays: each number built from its double is the number that building
// it at zero and then assigning the double gives, in every mode; a failure while building frees
// everything built.
#include "numbers/conversions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/error.hpp"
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
