// The exact working precision at its edges: data read bit by bit (subnormals, Inf and NaN), values
// outside the double exponent range, formats that leave nothing to widen, and a bound beyond the
// supported maximum.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/exact_precision.hpp"
#include "runtime/quantizers.hpp"

namespace {

struct Case {
    const char* name;
    std::vector<double> b, x, zi;
    const char* multiplicand;
    const char* product;
    const char* sum;
    uint32_t called;
    uint32_t bits;  // expected
    bool exact;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
const double tiniest = std::numeric_limits<double>::denorm_min();

const Case cases[] = {
    // The fold 1 - 2^-60 needs 62 bits, and the product with 1 keeps them.
    {"fold of far apart samples", {1.0, -1.0}, {1.0}, {0.0, std::ldexp(1.0, -60)}, "none", "none", "none", 0, 62, true},
    // 1 - 2^-1074: every bit of the double range between them.
    {"subnormal state", {1.0, -1.0}, {1.0}, {0.0, tiniest}, "none", "none", "none", 0, 1076, true},
    // 2^-600 * 2^-600 has one bit, but no double holds it: multiple precision from 54 bits.
    {"product below the double range", {std::ldexp(1.0, -600)}, {std::ldexp(1.0, -600)}, {0.0}, "none", "none", "none",
     0, 54, true},
    // Q15 operands in formats that hold every step: the quantizers' own precision stands.
    {"formats that hold every step", {0.5, 0.0, -0.5}, {0.25, -0.75}, {0.0, 0.5, 0.125}, "fixed:17:15",
     "fixed:33:30", "fixed:40:30", 40, 40, true},
    // Inf and NaN take no bits, but a fixed format turns Inf into the end of its range: the
    // multiplicand's 20 bits times a coefficient of 31.
    {"Inf and NaN in the signal", {1.0 + std::ldexp(1.0, -30)}, {inf, nan, 0.5}, {0.0}, "fixed:20:10", "none",
     "fixed:24:10", 24, 51, true},
    // The zeros of the first state row are overwritten before use, and zero coefficients give zero products.
    {"zeros", {0.0, 0.0}, {0.0}, {tiniest, 0.0}, "none", "none", "none", 0, 0, true},
    // Values near 1 added to multiples of 2^70000.
    {"beyond the maximum", {1.0, 1.0, -1.0}, {1.0}, {0.0, 0.0, 0.0}, "none", "none", "fixed:8:-70000", 8, 8, false},
};

class ExactPrecisionEdges : public ::testing::TestWithParam<Case> {};

TEST_P(ExactPrecisionEdges, GivesTheBoundOfEveryStep) {
    const Case& c = GetParam();
    kov::FilterOperands operands;
    operands.coefficientsReal = c.b;
    operands.signalReal = c.x;
    operands.stateReal = c.zi;
    const kov::ExactPrecision precision =
        kov::exactWorkingPrecision(operands, kov::parseQuantizerFormat(c.multiplicand),
                                   kov::parseQuantizerFormat(c.product), kov::parseQuantizerFormat(c.sum), c.called);
    EXPECT_EQ(precision.bits, c.bits);
    EXPECT_EQ(precision.exact, c.exact);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExactPrecisionEdges, ::testing::ValuesIn(cases),
                         [](const auto& param) {
                             std::string name = param.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(PrecisionQuantizer, AsksForItsBitsAndLeavesValuesAlone) {
    const auto quantizer = kov::makePrecisionQuantizer(300);
    EXPECT_EQ(quantizer->precision, 300u);
    EXPECT_EQ(quantizer->text(), "none");
    number value(0.1, 300, false);
    quantizer->quantize(&value);
    EXPECT_EQ(value.todouble(), 0.1);
}

}  // namespace
