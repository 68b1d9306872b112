// The count and order of quantize calls of each quantized operation, and what they leave unchanged.
#include "arith/quantized_ops.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/plugin_calls.hpp"

namespace {

using namespace testing_support;
using brovatil::ComplexNumber;

// A precision of 53 bits is that of a double, so a literal such as 0.3 reaches the operation as
// the same double the expected values use.
number real(double value) { return number(value, 53, false); }

// Installs recording quantizers in the three active slots for one test.
class QuantizedOps : public ::testing::Test {
protected:
    // The operations take no quantizer argument and use these shared slots, so the recorders have
    // to be in place before a test body runs.
    void SetUp() override {
        saved_ = brovatil::quantizerSlots;
        brovatil::quantizerSlots.multiplicand = &m_;
        brovatil::quantizerSlots.product = &p_;
        brovatil::quantizerSlots.sum = &s_;
    }
    // The recorders are members of the fixture; without this the slots would keep pointing at them
    // after the fixture is destroyed.
    void TearDown() override { brovatil::quantizerSlots = saved_; }

    std::vector<std::string> order() const {
        std::vector<std::string> who;
        for (const QuantizeRecord& record : log_) who.push_back(record.who);
        return who;
    }

    // One log for all three recorders keeps the order of calls across quantizers. It is declared
    // before them because each is given its address.
    std::vector<QuantizeRecord> log_;
    // Quarters for the multiplicand and eighths for products and sums make it visible which
    // quantizer a value passed through.
    RecordingQuantizer m_{"m", &log_, kov::makeQuantizer("fixed:8:2:round")};
    RecordingQuantizer p_{"p", &log_, kov::makeQuantizer("fixed:8:3")};
    RecordingQuantizer s_{"s", &log_, kov::makeQuantizer("fixed:8:3")};
    brovatil::QuantizerSlots saved_;
};

TEST_F(QuantizedOps, EachOperationMakesItsCallsInOrderWhateverTheValues) {
    struct Case {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> order;
    };
    // The operands are mostly zeros and ones, and one coefficient is purely real, to show that no
    // such value lets an operation skip a call: the real coefficient 2 still costs four products
    // and two sums.
    const std::vector<Case> cases = {
        {"foldReal", [] { brovatil::foldReal(real(1), real(1)); }, {"s"}},
        {"foldComplex", [] { brovatil::foldComplex(ComplexNumber(real(0), real(0)), ComplexNumber(real(0), real(0))); },
         {"s", "s"}},
        {"multiplyReal", [] { brovatil::multiplyReal(real(0), real(0)); }, {"m", "p"}},
        {"multiplyComplexRealCoefficient",
         [] {
             ComplexNumber k(real(2));
             brovatil::multiplyComplex(k, ComplexNumber(real(1), real(0)));
         },
         {"m", "m", "p", "p", "s", "p", "p", "s"}},
        {"accumulateReal", [] { number acc = real(0); brovatil::accumulateReal(acc, real(0)); }, {"s"}},
        {"accumulateComplex",
         [] {
             ComplexNumber acc(real(0), real(0));
             brovatil::accumulateComplex(acc, ComplexNumber(real(0), real(0)));
         },
         {"s", "s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        c.run();
        EXPECT_EQ(order(), c.order);
    }
}

TEST_F(QuantizedOps, ComplexProductQuantizesEachValuePartOnceAndCompletesTheRealPartFirst) {
    ComplexNumber k(real(0.5), real(-1.5));
    const ComplexNumber v(real(1.3), real(-0.6));
    brovatil::multiplyComplex(k, v);
    // Qm(1.3) = 1.25, Qm(-0.6) = -0.5 (quarters, ties away); products in eighths, floor.
    const std::vector<QuantizeRecord> expected = {
        {"m", 1.3, 1.25},     {"m", -0.6, -0.5},
        {"p", 0.625, 0.625},  {"p", 0.75, 0.75},   {"s", -0.125, -0.125},
        {"p", -0.25, -0.25},  {"p", -1.875, -1.875}, {"s", -2.125, -2.125},
    };
    // Real part: 0.5 * 1.25 - (-1.5) * (-0.5) = 0.625 - 0.75 = -0.125. Imaginary part: 0.5 *
    // (-0.5) + (-1.5) * 1.25 = -2.125. All are whole eighths, so flooring changes none of them.
    EXPECT_EQ(log_, expected);
    EXPECT_EQ(k.re.todouble(), -0.125);
    EXPECT_EQ(k.im.todouble(), -2.125);
    EXPECT_EQ(v.re.todouble(), 1.3);
    EXPECT_EQ(v.im.todouble(), -0.6);
}

TEST_F(QuantizedOps, RealProductQuantizesTheValueNotTheCoefficient) {
    const number k = real(0.3);
    const number v = real(1.3);
    const number product = brovatil::multiplyReal(k, v);
    // 0.3 * Qm(1.3) = 0.375 (double), then floor to eighths.
    EXPECT_EQ(product.todouble(), 0.375);
    // Had the coefficient been rounded to quarters too, 0.25 * 1.25 = 0.3125 would have floored to
    // 0.25, so the result 0.375 tells the two apart.
    EXPECT_EQ(k.todouble(), 0.3);
    EXPECT_EQ(v.todouble(), 1.3);
    EXPECT_EQ(log_.front(), (QuantizeRecord{"m", 1.3, 1.25}));
}

TEST_F(QuantizedOps, AccumulationQuantizesTheRunningSum) {
    number acc = real(0);
    // Quantizing only the final total would give 15; the clipped 20 has to be carried into the
    // last addition.
    for (double p : {10.0, 10.0, -5.0}) brovatil::accumulateReal(acc, real(p));
    // fixed:8:3 tops out at 15.875: 10, then 20 -> 15.875, then 10.875.
    EXPECT_EQ(acc.todouble(), 10.875);
}

}  // namespace
