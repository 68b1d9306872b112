// Property: a precision-only quantizer wider than 53 bits puts a call in multiple-precision mode
// without changing any result whose exact value fits in 53 bits. Random calls with narrow quantizers
// (rounding, saturating, wrapping, overflowing) run twice, in double mode and forced into multiple
// precision; Y, ZF, the trace history, stepCounts and every quantizer's statistics must agree bit
// for bit.
//
// Why every exact value fits in 53 bits here: coefficients and inputs are multiples of 2^-4 below 4
// in magnitude, and every format's values are multiples of at least 2^-16 below 2^16 in magnitude,
// so a product has at most 6 + 32 significant bits and a sum of two such values at most 40.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "properties/property_support.hpp"
#include "runtime/error.hpp"
#include "runtime/quantizers.hpp"
#include "support/reference_filter.hpp"

namespace {

using properties::CallData;
using properties::CallResult;
using properties::Random;
using testing_support::Kind;
using testing_support::VariantKinds;

const char* const roundNames[] = {"floor", "ceil", "fix", "away", "round", "nearest", "halfdown",
                                  "halfzero", "convergent", "halfodd"};
const char* const fixedOverflowNames[] = {"saturate", "wrap", "symmetric", "zero", "saturate", "wrap", "error"};
const char* const floatingOverflowNames[] = {"inf", "saturate", "error"};

// A narrow format on a grid no finer than 2^-16 with values below 2^16: fixed/ufixed with W <= 16
// and W - 16 <= F <= 16, float with E <= 4 (exponents at most 7) and at most 8 fraction bits, or none.
std::string narrowFormat(Random& random) {
    const std::string round = roundNames[random.uniform(0, 9)];
    const int kind = random.uniform(0, 9);
    if (kind == 0) return "none";
    if (kind <= 2) {
        const int exponent = random.uniform(2, 4);
        const int fractionBits = random.uniform(1, 8);
        return "float:" + std::to_string(exponent + 1 + fractionBits) + ":" + std::to_string(exponent) + ":" +
               round + ":" + floatingOverflowNames[random.uniform(0, 2)];
    }
    const int word = random.uniform(2, 16);
    const int fraction = random.uniform(std::max(0, word - 16), 16);
    return std::string(kind <= 7 ? "fixed" : "ufixed") + ":" + std::to_string(word) + ":" +
           std::to_string(fraction) + ":" + round + ":" + fixedOverflowNames[random.uniform(0, 6)];
}

struct Outcome {
    std::string error;
    CallResult result;
    std::vector<kov::QuantizerStatistics> statistics;
};

Outcome runWith(const CallData& data, const std::vector<std::string>& formats, int32_t nOutputs) {
    std::vector<std::shared_ptr<Quantizer>> quantizers;
    std::vector<std::shared_ptr<kov::FormatQuantizer>> owned;
    for (const std::string& text : formats) {
        owned.push_back(kov::makeQuantizer(text));
        quantizers.push_back(owned.back());
    }
    Outcome outcome;
    try {
        outcome.result = properties::runCall(data, quantizers, nOutputs);
    } catch (const kov::HostError& error) {
        outcome.error = error.what();
    }
    for (const auto& q : owned) outcome.statistics.push_back(q->statistics());
    return outcome;
}

void expectSameValues(const std::vector<testing_support::Complex>& a,
                      const std::vector<testing_support::Complex>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(properties::sameDouble(a[i].real(), b[i].real()) &&
                    properties::sameDouble(a[i].imag(), b[i].imag()))
            << what << "[" << i << "]: double mode " << a[i] << ", multiple precision " << b[i];
    }
}

class ForcedPrecisionProperty : public ::testing::TestWithParam<VariantKinds> {};

TEST_P(ForcedPrecisionProperty, WideningThePrecisionChangesNothing) {
    const VariantKinds kinds = GetParam();
    Random random(4242 + static_cast<uint64_t>(kinds.name[0]) * 31 + static_cast<uint64_t>(kinds.name[1]));
    constexpr int trials = 120;
    uint64_t overflows = 0, inexact = 0;
    int errors = 0;
    for (int trial = 0; trial < trials; ++trial) {
        const bool traceMode = trial % 3 == 2;
        CallData data;
        data.kinds = kinds;
        data.L = random.uniform(0, 12);
        // Every fifth call long enough for the batched kernel, which only double mode takes.
        data.M = random.uniform(0, 4) == 0 ? random.uniform(32, 300) : random.uniform(0, 10);
        data.N = random.uniform(1, 3);
        data.complexState = random.uniform(0, 1) == 1;
        const auto count = [](int32_t a, int32_t b) { return static_cast<size_t>(a) * static_cast<size_t>(b); };
        data.b = properties::gridValues(random, count(data.L, 1), kinds.coefficient == Kind::complex, 4, 4.0);
        data.x = properties::gridValues(random, count(data.M, data.N), kinds.signal == Kind::complex, 4, 4.0);
        data.zi = properties::gridValues(random, count(data.L, data.N), data.ziComplex(), 4, 4.0);

        const std::vector<std::string> active = {narrowFormat(random), narrowFormat(random), narrowFormat(random)};
        const std::string wide = random.uniform(0, 1) == 0
                                     ? "fixed:" + std::to_string(random.uniform(54, 300)) + ":0"
                                     : "float:" + std::to_string(random.uniform(70, 200)) + ":15";
        std::vector<std::string> inDouble = {"none", "none", "none"};
        std::vector<std::string> forced = {"none", "none", "none"};
        forced[static_cast<size_t>(random.uniform(0, 2))] = wide;
        inDouble.insert(inDouble.end(), active.begin(), active.end());
        forced.insert(forced.end(), active.begin(), active.end());
        SCOPED_TRACE(data.describe() + (traceMode ? " trace" : "") + " with " + active[0] + " " + active[1] +
                     " " + active[2] + ", forced by " + wide);

        const int32_t nOutputs = traceMode ? 3 : 2;
        const Outcome a = runWith(data, inDouble, nOutputs);
        const Outcome b = runWith(data, forced, nOutputs);
        ASSERT_EQ(a.error, b.error);
        for (size_t slot = 3; slot < 6; ++slot) {
            EXPECT_TRUE(testing_support::sameStatistics(a.statistics[slot], b.statistics[slot])) << "quantizer slot " << slot;
        }
        if (a.error.empty()) {
            expectSameValues(a.result.y, b.result.y, "Y");
            expectSameValues(a.result.zf, b.result.zf, traceMode ? "history" : "ZF");
            EXPECT_EQ(a.result.zfDims, b.result.zfDims);
            EXPECT_EQ(a.result.stepCounts, b.result.stepCounts);
        } else {
            ++errors;
        }
        for (size_t slot = 3; slot < 6; ++slot) {
            overflows += a.statistics[slot].overflows;
            inexact += a.statistics[slot].inexact;
        }
        if (::testing::Test::HasFailure()) return;
    }
    // The narrow formats must actually round and overflow, and some calls end in an overflow error.
    EXPECT_GT(overflows, 100u);
    EXPECT_GT(inexact, 100u);
    EXPECT_GT(errors, 0);
}

INSTANTIATE_TEST_SUITE_P(AllVariants, ForcedPrecisionProperty, ::testing::ValuesIn(testing_support::allVariants),
                         [](const auto& variant) { return std::string(variant.param.name); });

}  // namespace
