// Property: with quantizers wide enough that nothing rounds or overflows, every variant computes
// the antisymmetric FIR exactly: Y, ZF, the trace history and stepCounts equal a rational
// evaluation of the filter formula done here with GMP, for random calls in double mode and in
// multiple-precision mode.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "properties/exact_values.hpp"
#include "properties/property_support.hpp"
#include "runtime/quantizers.hpp"
#include "support/reference_filter.hpp"

namespace {

using properties::CallData;
using properties::CallResult;
using properties::Random;
using testing_support::Complex;
using testing_support::Kind;
using testing_support::VariantKinds;

using properties::Exact;
using properties::exactOf;

// The filter formula on one channel: at sample m the state holds s[0] = x[m], s[j] = x[m-j] for
// 1 <= j <= m and the initial element j - m beyond; y[m] = sum over k < P of b[k] (s[k] - s[L-1-k])
// plus b[P] s[P] for odd L. Returns y and leaves the final state in `state`.
std::vector<Exact> exactChannel(const std::vector<Exact>& b, const std::vector<Exact>& x,
                                std::vector<Exact>& state, std::vector<std::vector<Exact>>* history) {
    const size_t L = b.size();
    std::vector<Exact> y(x.size(), Exact{0, 0});
    if (history != nullptr) history->push_back(state);
    for (size_t m = 0; m < x.size(); ++m) {
        if (L > 0) {
            state[0] = x[m];
            const auto tap = [&](const Exact& k, const Exact& v) {
                y[m].re += k.re * v.re - k.im * v.im;
                y[m].im += k.re * v.im + k.im * v.re;
            };
            for (size_t k = 0; k < L / 2; ++k) {
                tap(b[k], Exact{state[k].re - state[L - 1 - k].re, state[k].im - state[L - 1 - k].im});
            }
            if (L % 2 == 1) tap(b[L / 2], state[L / 2]);
            for (size_t j = L - 1; j >= 1; --j) state[j] = state[j - 1];
        }
        if (history != nullptr) history->push_back(state);
    }
    return y;
}

// Formats that hold every value they see here exactly (see the value grid in randomCall): the
// multiplicand sees folds in (-4, 4) on a 2^-4 grid, the product quantizer products in (-8, 8) on
// 2^-8, the sum quantizer sums below 256 in magnitude on 2^-8. Widths above 53 bits put the call in
// multiple-precision mode.
const char* const multiplicandFormats[] = {"fixed:8:4", "fixed:12:6:convergent:wrap", "fixed:53:20",
                                           "fixed:70:30:ceil:error", "float:16:5", "single", "double",
                                           "none", "float:20:8:halfodd:saturate"};
const char* const productFormats[] = {"fixed:12:8:floor:error", "fixed:24:10:nearest:wrap", "fixed:60:20",
                                      "single", "double", "none", "float:18:5:away:error"};
const char* const sumFormats[] = {"fixed:20:8:round:error", "fixed:32:10:fix:zero", "fixed:64:16",
                                  "single", "double", "none", "float:28:8:halfdown:error"};
const char* const precisionOnlyFormats[] = {"none", "none", "single", "fixed:80:0", "float:100:15"};

template <size_t Count>
const char* pick(Random& random, const char* const (&formats)[Count]) {
    return formats[random.uniform(0, static_cast<int>(Count) - 1)];
}

// Coefficients, samples and initial states: multiples of 2^-4 in [-2, 2).
CallData randomCall(Random& random, const VariantKinds& kinds, bool traceMode) {
    CallData data;
    data.kinds = kinds;
    data.L = random.uniform(0, 16);
    // Mostly short signals; every fifth call long enough for the batched kernel (32 samples and
    // more, in blocks of 256).
    data.M = random.uniform(0, 4) == 0 ? random.uniform(32, 300) : random.uniform(0, 12);
    data.N = random.uniform(traceMode ? 1 : 0, 3);
    data.complexState = random.uniform(0, 1) == 1;
    const auto count = [](int32_t a, int32_t b) { return static_cast<size_t>(a) * static_cast<size_t>(b); };
    data.b = properties::gridValues(random, count(data.L, 1), kinds.coefficient == Kind::complex, 4, 2.0);
    data.x = properties::gridValues(random, count(data.M, data.N), kinds.signal == Kind::complex, 4, 2.0);
    data.zi = properties::gridValues(random, count(data.L, data.N), data.ziComplex(), 4, 2.0);
    return data;
}

void expectExact(const std::vector<Complex>& actual, const std::vector<Exact>& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_TRUE(mpq_class(actual[i].real()) == expected[i].re && mpq_class(actual[i].imag()) == expected[i].im)
            << what << "[" << i << "] is " << actual[i] << ", exactly " << expected[i].re.get_d() << " + "
            << expected[i].im.get_d() << "i";
    }
}

class ExactFilterProperty : public ::testing::TestWithParam<VariantKinds> {};

TEST_P(ExactFilterProperty, EveryVariantMatchesRationalArithmetic) {
    const VariantKinds kinds = GetParam();
    Random random(777 + static_cast<uint64_t>(kinds.name[0]) * 31 + static_cast<uint64_t>(kinds.name[1]));
    constexpr int trials = 150;
    for (int trial = 0; trial < trials; ++trial) {
        const bool traceMode = trial % 4 == 3;
        const CallData data = randomCall(random, kinds, traceMode);
        std::vector<std::shared_ptr<kov::FormatQuantizer>> formats = {
            kov::makeQuantizer(pick(random, precisionOnlyFormats)), kov::makeQuantizer("none"),
            kov::makeQuantizer(pick(random, precisionOnlyFormats)), kov::makeQuantizer(pick(random, multiplicandFormats)),
            kov::makeQuantizer(pick(random, productFormats)), kov::makeQuantizer(pick(random, sumFormats))};
        std::string names;
        for (const auto& q : formats) names += " " + q->text();
        SCOPED_TRACE(data.describe() + (traceMode ? " trace" : "") + names);
        const CallResult result = properties::runCall(data, {formats.begin(), formats.end()}, traceMode ? 3 : 2);

        std::vector<Exact> b;
        for (const Complex& v : data.b) b.push_back(exactOf(v));
        std::vector<Exact> expectedY(static_cast<size_t>(data.M) * static_cast<size_t>(data.N), Exact{0, 0});
        std::vector<Exact> expectedZf;
        const int32_t channels = traceMode ? 1 : data.N;
        for (int32_t n = 0; n < channels; ++n) {
            std::vector<Exact> x, state;
            for (int32_t m = 0; m < data.M; ++m) x.push_back(exactOf(data.x[static_cast<size_t>(n * data.M + m)]));
            for (int32_t j = 0; j < data.L; ++j) state.push_back(exactOf(data.zi[static_cast<size_t>(n * data.L + j)]));
            std::vector<std::vector<Exact>> history;
            const std::vector<Exact> y = exactChannel(b, x, state, traceMode ? &history : nullptr);
            std::copy(y.begin(), y.end(), expectedY.begin() + n * data.M);
            if (traceMode) {
                for (const auto& column : history) expectedZf.insert(expectedZf.end(), column.begin(), column.end());
            } else {
                expectedZf.insert(expectedZf.end(), state.begin(), state.end());
            }
        }
        const bool complexResult = kinds.name != std::string("RRR");
        EXPECT_EQ(result.yComplex, complexResult);
        EXPECT_EQ(result.zfComplex, complexResult);
        const std::vector<int32_t> zfDims = {data.L, traceMode ? data.M + 1 : data.N};
        EXPECT_EQ(result.zfDims, zfDims);
        expectExact(result.y, expectedY, "Y");
        expectExact(result.zf, expectedZf, traceMode ? "history" : "ZF");
        if (traceMode) {
            EXPECT_EQ(result.stepCounts, std::vector<double>(static_cast<size_t>(data.M), 0.0));
        }
        // The formats were chosen to be exact here: had one rounded or overflowed, the comparison
        // above would not test what it claims.
        for (size_t slot = 3; slot < 6; ++slot) {
            EXPECT_EQ(formats[slot]->statistics().inexact, 0u) << formats[slot]->text();
            EXPECT_EQ(formats[slot]->statistics().overflows, 0u) << formats[slot]->text();
        }
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(AllVariants, ExactFilterProperty, ::testing::ValuesIn(testing_support::allVariants),
                         [](const auto& variant) { return std::string(variant.param.name); });

}  // namespace
