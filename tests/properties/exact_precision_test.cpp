// Property: at the working precision kov::exactWorkingPrecision gives, a call computes what hardware
// built with its formats computes: each quantizer is handed the exact value (kept here as a GMP
// rational) at every step, so Y, the step counts and every statistic of the three quantizers equal
// those of a rational model, for random formats up to 140 bits and random data with up to 53
// significant bits. At the quantizers' own precision, as the entry point runs when called directly,
// the same calls round before quantizing, and the model tells them apart.
#include <gmpxx.h>
#include <gtest/gtest.h>
#include <mpfr.h>

#include <memory>
#include <string>
#include <vector>

#include "properties/exact_values.hpp"
#include "properties/property_support.hpp"
#include "runtime/exact_precision.hpp"
#include "runtime/number_access.hpp"
#include "runtime/quantizers.hpp"
#include "support/reference_filter.hpp"

namespace {

using properties::CallData;
using properties::Random;
using testing_support::Complex;
using testing_support::Kind;
using testing_support::VariantKinds;

using properties::Exact;
using properties::exactOf;

// The quantizer applied to the exact value: a multiple-precision number wide enough for the value
// and for every value of the format, so that nothing rounds but the quantizer.
mpq_class quantizeExactly(kov::FormatQuantizer& quantizer, const mpq_class& value) {
    const size_t denominatorBits = mpz_sizeinbase(value.get_den_mpz_t(), 2) - 1;  // a power of two
    const size_t bits = mpz_sizeinbase(value.get_num_mpz_t(), 2) + 300;
    number n(0.0, bits, true);
    mpfr_set_z_2exp(kov::mpfrOf(n), value.get_num_mpz_t(), -static_cast<long>(denominatorBits), MPFR_RNDN);
    quantizer.quantize(&n);
    mpq_class result;
    mpfr_get_q(result.get_mpq_t(), kov::mpfrOf(n));
    return result;
}

double nearestDouble(const mpq_class& value) {
    mpfr_t rounded;
    mpfr_init2(rounded, 53);
    mpfr_set_q(rounded, value.get_mpq_t(), MPFR_RNDN);
    const double result = mpfr_get_d(rounded, MPFR_RNDN);
    mpfr_clear(rounded);
    return result;
}

// The filter's steps in the kernel's order on exact values, each quantizer seeing the exact value.
class ExactModel {
public:
    ExactModel(bool complexArithmetic, const std::string& m, const std::string& p, const std::string& s)
        : complex_(complexArithmetic), m_(kov::makeQuantizer(m)), p_(kov::makeQuantizer(p)), s_(kov::makeQuantizer(s)) {}

    // One channel; returns y and adds each sample's overflow count to `counts`.
    std::vector<Exact> run(const std::vector<Exact>& b, const std::vector<Exact>& x, std::vector<Exact> state,
                           std::vector<double>* counts) {
        const size_t L = b.size();
        std::vector<Exact> y(x.size(), Exact{0, 0});
        for (size_t n = 0; n < x.size() && L > 0; ++n) {
            const uint64_t before = overflows();
            state[0] = x[n];
            for (size_t k = 0; k < L / 2; ++k) {
                Exact folded{Qs(state[k].re - state[L - 1 - k].re), 0};
                if (complex_) folded.im = Qs(state[k].im - state[L - 1 - k].im);
                tap(y[n], b[k], folded);
            }
            if (L % 2 == 1) tap(y[n], b[L / 2], state[L / 2]);
            for (size_t j = L - 1; j >= 1; --j) state[j] = state[j - 1];
            if (counts != nullptr) counts->push_back(static_cast<double>(overflows() - before));
        }
        return y;
    }
    const kov::FormatQuantizer& quantizer(int role) const { return role == 0 ? *m_ : role == 1 ? *p_ : *s_; }

private:
    mpq_class Qm(const mpq_class& v) { return quantizeExactly(*m_, v); }
    mpq_class Qp(const mpq_class& v) { return quantizeExactly(*p_, v); }
    mpq_class Qs(const mpq_class& v) { return quantizeExactly(*s_, v); }
    uint64_t overflows() const {
        return m_->statistics().overflows + p_->statistics().overflows + s_->statistics().overflows;
    }

    void tap(Exact& acc, const Exact& k, const Exact& v) {
        if (!complex_) {
            const mpq_class w = Qm(v.re);
            acc.re = Qs(acc.re + Qp(k.re * w));
            return;
        }
        const mpq_class vr = Qm(v.re);
        const mpq_class vi = Qm(v.im);
        const mpq_class t1 = Qp(k.re * vr);
        const mpq_class t2 = Qp(k.im * vi);
        const mpq_class re = Qs(t1 - t2);
        const mpq_class t3 = Qp(k.re * vi);
        const mpq_class t4 = Qp(k.im * vr);
        const mpq_class im = Qs(t3 + t4);
        acc.re = Qs(acc.re + re);
        acc.im = Qs(acc.im + im);
    }

    bool complex_;
    std::shared_ptr<kov::FormatQuantizer> m_, p_, s_;
};

const char* const roundNames[] = {"floor", "ceil",     "fix",      "away",       "round",
                                  "nearest", "halfdown", "halfzero", "convergent", "halfodd"};

// Fixed formats of 2 to 140 bits (mostly up to 60) with up to 10 integer bits, floating formats
// with 1 to 120 fraction bits (mostly up to 52; exponents wide enough that nothing here reaches
// Inf), the named ones, none.
std::string randomFormat(Random& random) {
    const std::string round = roundNames[random.uniform(0, 9)];
    switch (random.uniform(0, 5)) {
        case 0:
        case 1:
        case 2: {
            const int width = random.uniform(0, 3) == 0 ? random.uniform(61, 140) : random.uniform(2, 60);
            const int fraction = width - random.uniform(0, 10);
            const char* overflows[] = {"saturate", "wrap", "symmetric", "zero"};
            const std::string mode = random.uniform(0, 5) == 0 ? "ufixed" : "fixed";
            return mode + ":" + std::to_string(width) + ":" + std::to_string(fraction) + ":" + round + ":" +
                   overflows[random.uniform(0, 3)];
        }
        case 3: {
            const int exponent = random.uniform(6, 15);
            const int fraction = random.uniform(0, 3) == 0 ? random.uniform(53, 120) : random.uniform(1, 52);
            return "float:" + std::to_string(fraction + exponent + 1) + ":" + std::to_string(exponent) + ":" + round +
                   (random.uniform(0, 1) == 0 ? ":inf" : ":saturate");
        }
        case 4: {
            const char* named[] = {"half", "single", "double"};
            return std::string(named[random.uniform(0, 2)]) + ":" + round;
        }
        default: return "none";
    }
}

// Zero now and then; otherwise an odd mantissa of 1 to 53 bits (half of them 4 bits or fewer),
// below 2^2 and above 2^-80: values of far apart magnitudes, whose sums a double rounds onto the
// grid of a format, as 1 + 2^-60 becomes 1.
double randomValue(Random& random) {
    if (random.uniform(0, 7) == 0) return 0.0;
    const int bits = random.uniform(0, 1) == 0 ? random.uniform(1, 4) : random.uniform(5, 53);
    const uint64_t mantissa = (random.bits64() >> (64 - bits)) | (uint64_t{1} << (bits - 1)) | 1;
    const double value = std::ldexp(static_cast<double>(mantissa), random.uniform(-80, 1) - bits);
    return random.uniform(0, 1) == 0 ? value : -value;
}

std::vector<Complex> randomValues(Random& random, size_t count, bool complex) {
    std::vector<Complex> values;
    for (size_t i = 0; i < count; ++i) values.emplace_back(randomValue(random), complex ? randomValue(random) : 0.0);
    return values;
}

struct Outcome {
    std::vector<Complex> y;
    std::vector<double> stepCounts;
    std::vector<kov::QuantizerStatistics> statistics;
};

Outcome runAt(const CallData& data, const std::shared_ptr<kov::FormatQuantizer>& precisionOnly,
              const std::string (&formats)[3], int32_t nOutputs) {
    std::vector<std::shared_ptr<kov::FormatQuantizer>> arithmetic = {
        kov::makeQuantizer(formats[0]), kov::makeQuantizer(formats[1]), kov::makeQuantizer(formats[2])};
    const properties::CallResult result =
        properties::runCall(data, {precisionOnly, kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                                   arithmetic[0], arithmetic[1], arithmetic[2]},
                            nOutputs);
    Outcome outcome{result.y, result.stepCounts, {}};
    for (const auto& q : arithmetic) outcome.statistics.push_back(q->statistics());
    return outcome;
}

bool sameOutcome(const Outcome& actual, const std::vector<Complex>& y, const std::vector<double>& counts,
                 const ExactModel& model, std::string* difference) {
    for (size_t i = 0; i < y.size(); ++i) {
        // The model keeps no sign of zero: a floating format that rounds a negative value to zero
        // gives -0, which it reads as 0.
        if (actual.y[i] != y[i]) {
            *difference = "Y[" + std::to_string(i) + "] " + properties::hexText(actual.y[i].real()) + " " +
                          properties::hexText(actual.y[i].imag()) + "i, exactly " + properties::hexText(y[i].real()) +
                          " " + properties::hexText(y[i].imag()) + "i";
            return false;
        }
    }
    if (!counts.empty() && actual.stepCounts != counts) {
        *difference = "stepCounts";
        return false;
    }
    const char* roles[] = {"multiplicand", "product", "sum"};
    for (int role = 0; role < 3; ++role) {
        const ::testing::AssertionResult same =
            testing_support::sameStatistics(actual.statistics[static_cast<size_t>(role)],
                                            model.quantizer(role).statistics());
        if (!same) {
            *difference = std::string(roles[role]) + " statistics: " + same.message();
            return false;
        }
    }
    return true;
}

class ExactPrecisionProperty : public ::testing::TestWithParam<VariantKinds> {};

TEST_P(ExactPrecisionProperty, EveryStepSeesTheExactValue) {
    const VariantKinds kinds = GetParam();
    Random random(4111 + static_cast<uint64_t>(kinds.name[0]) * 37 + static_cast<uint64_t>(kinds.name[1]));
    constexpr int trials = 80;
    int roundedAsCalled = 0;
    int widened = 0;
    uint32_t widest = 0;
    for (int trial = 0; trial < trials; ++trial) {
        const bool traceMode = trial % 4 == 3;
        CallData data;
        data.kinds = kinds;
        data.L = random.uniform(0, 9);
        data.M = random.uniform(0, 10);
        data.N = random.uniform(1, 2);
        data.complexState = random.uniform(0, 1) == 1;
        data.b = randomValues(random, static_cast<size_t>(data.L), kinds.coefficient == Kind::complex);
        data.x = randomValues(random, static_cast<size_t>(data.M * data.N), kinds.signal == Kind::complex);
        data.zi = randomValues(random, static_cast<size_t>(data.L * data.N), data.ziComplex());
        const std::string formats[3] = {randomFormat(random), randomFormat(random), randomFormat(random)};
        SCOPED_TRACE(data.describe() + (traceMode ? " trace " : " ") + formats[0] + " " + formats[1] + " " + formats[2]);

        const auto parts = [](const std::vector<Complex>& values, bool imaginary) {
            std::vector<double> part;
            for (const Complex& v : values) part.push_back(imaginary ? v.imag() : v.real());
            return part;
        };
        const std::vector<double> bRe = parts(data.b, false), bIm = parts(data.b, true);
        const std::vector<double> xRe = parts(data.x, false), xIm = parts(data.x, true);
        const std::vector<double> ziRe = parts(data.zi, false), ziIm = parts(data.zi, true);
        kov::FilterOperands operands{bRe, bIm, xRe, xIm, ziRe, ziIm, kinds.coefficient == Kind::complex,
                                     kinds.signal == Kind::complex, data.ziComplex()};
        uint32_t called = 0;
        for (const std::string& format : formats) called = std::max(called, kov::makeQuantizer(format)->precision);
        const kov::ExactPrecision precision =
            kov::exactWorkingPrecision(operands, kov::parseQuantizerFormat(formats[0]),
                                       kov::parseQuantizerFormat(formats[1]), kov::parseQuantizerFormat(formats[2]), called);
        ASSERT_TRUE(precision.exact);
        ASSERT_GE(precision.bits, called);
        widest = std::max(widest, precision.bits);
        if (precision.bits > called) ++widened;

        const bool complexArithmetic = kinds.name != std::string("RRR");
        ExactModel model(complexArithmetic, formats[0], formats[1], formats[2]);
        std::vector<Exact> b;
        for (const Complex& v : data.b) b.push_back(exactOf(v));
        std::vector<Complex> expectedY(static_cast<size_t>(data.M * data.N));
        std::vector<double> expectedCounts;
        for (int32_t n = 0; n < (traceMode ? 1 : data.N); ++n) {
            std::vector<Exact> x, state;
            for (int32_t m = 0; m < data.M; ++m) {
                x.push_back(exactOf(data.x[static_cast<size_t>(n * data.M + m)]));
            }
            for (int32_t j = 0; j < data.L; ++j) {
                const Complex v = data.zi[static_cast<size_t>(n * data.L + j)];
                state.push_back(Exact{v.real(), data.ziComplex() ? v.imag() : 0.0});
            }
            const std::vector<Exact> y = model.run(b, x, state, traceMode ? &expectedCounts : nullptr);
            for (int32_t m = 0; m < data.M; ++m) {
                expectedY[static_cast<size_t>(n * data.M + m)] =
                    Complex(nearestDouble(y[static_cast<size_t>(m)].re), nearestDouble(y[static_cast<size_t>(m)].im));
            }
        }
        if (traceMode && data.L == 0) expectedCounts.assign(static_cast<size_t>(data.M), 0.0);

        const int32_t nOutputs = traceMode ? 3 : 2;
        std::string difference;
        const Outcome exact = runAt(data, kov::makePrecisionQuantizer(precision.bits), formats, nOutputs);
        EXPECT_TRUE(sameOutcome(exact, expectedY, expectedCounts, model, &difference))
            << difference << " at " << precision.bits << " bits";
        const Outcome asCalled = runAt(data, kov::makeQuantizer("none"), formats, nOutputs);
        if (!sameOutcome(asCalled, expectedY, expectedCounts, model, &difference)) ++roundedAsCalled;
        if (::testing::Test::HasFailure()) return;
    }
    // Had no call rounded at the quantizers' own precision, the comparison above would not show
    // that the exact precision is needed; most calls need more than their quantizers give, and
    // the precisions reach past 128 bits.
    EXPECT_GT(roundedAsCalled, trials / 10);
    EXPECT_GT(widened, trials / 2);
    EXPECT_GT(widest, 128u);
}

INSTANTIATE_TEST_SUITE_P(AllVariants, ExactPrecisionProperty, ::testing::ValuesIn(testing_support::allVariants),
                         [](const auto& variant) { return std::string(variant.param.name); });

}  // namespace
