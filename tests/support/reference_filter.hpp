// An independent model of the quantized antisymmetric FIR in plain double arithmetic, logging every
// quantize call it makes, to check the module's values and the order of its quantize calls.
#pragma once

#include <complex>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/number.hpp"
#include "runtime/quantizers.hpp"
#include "support/plugin_calls.hpp"

namespace testing_support {

enum class Kind { real, complex };

// Which operands of a call are complex; the state (and Y) is complex unless all three are real.
struct VariantKinds {
    const char* name;
    Kind coefficient;
    Kind signal;
    Kind state;
};

inline void PrintTo(const VariantKinds& kinds, std::ostream* out) { *out << kinds.name; }

inline const VariantKinds allVariants[] = {
    {"CC", Kind::complex, Kind::complex, Kind::complex},
    {"CR", Kind::complex, Kind::real, Kind::complex},
    {"RC", Kind::real, Kind::complex, Kind::complex},
    {"RRC", Kind::real, Kind::real, Kind::complex},
    {"RRR", Kind::real, Kind::real, Kind::real},
};

class ReferenceFilter {
public:
    // Fresh quantizers of the given formats; `log` receives a record per quantize call, named
    // "m", "p" or "s".
    ReferenceFilter(VariantKinds kinds, const std::string& multiplicand, const std::string& product,
                    const std::string& sum, std::vector<QuantizeRecord>* log)
        : kinds_(kinds), m_(kov::makeQuantizer(multiplicand)), p_(kov::makeQuantizer(product)),
          s_(kov::makeQuantizer(sum)), log_(log) {}

    // Filters one channel: b has L coefficients, state L elements (updated); returns y.
    std::vector<Complex> run(const std::vector<Complex>& b, const std::vector<Complex>& x,
                             std::vector<Complex>& state) {
        const size_t L = b.size();
        const size_t pairs = L / 2;
        std::vector<Complex> y(x.size());
        if (L == 0) return y;
        for (size_t m = 0; m < x.size(); ++m) {
            state[0] = kinds_.signal == Kind::real ? Complex(x[m].real(), 0.0) : x[m];
            for (size_t k = 0; k < pairs; ++k) {
                const Complex folded = fold(state[k], state[L - 1 - k]);
                tap(y[m], b[k], folded);
            }
            if (L % 2 == 1) tap(y[m], b[pairs], state[pairs]);
            for (size_t j = L - 1; j >= 1; --j) state[j] = state[j - 1];
        }
        return y;
    }

    kov::FormatQuantizer& multiplicand() { return *m_; }
    kov::FormatQuantizer& product() { return *p_; }
    kov::FormatQuantizer& sum() { return *s_; }

private:
    double apply(kov::FormatQuantizer& q, const char* who, double value) {
        number n(value, 53, false);
        q.quantize(&n);
        if (log_ != nullptr) log_->push_back({who, value, n.todouble()});
        return n.todouble();
    }
    double qm(double v) { return apply(*m_, "m", v); }
    double qp(double v) { return apply(*p_, "p", v); }
    double qs(double v) { return apply(*s_, "s", v); }

    bool complexState() const { return kinds_.state == Kind::complex; }

    Complex fold(Complex a, Complex b) {
        const double re = qs(a.real() - b.real());
        if (!complexState()) return {re, 0.0};
        const double im = qs(a.imag() - b.imag());
        return {re, im};
    }

    void tap(Complex& acc, Complex coefficient, Complex value) {
        if (!complexState()) {
            const double product = qp(coefficient.real() * qm(value.real()));
            acc = {qs(acc.real() + product), 0.0};
            return;
        }
        const double kr = coefficient.real();
        const double ki = kinds_.coefficient == Kind::complex ? coefficient.imag() : 0.0;
        const double vr = qm(value.real());
        const double vi = qm(value.imag());
        const double t1 = qp(kr * vr);
        const double t2 = qp(ki * vi);
        const double re = qs(t1 - t2);
        const double t3 = qp(kr * vi);
        const double t4 = qp(ki * vr);
        const double im = qs(t3 + t4);
        const double accRe = qs(acc.real() + re);
        const double accIm = qs(acc.imag() + im);
        acc = {accRe, accIm};
    }

    VariantKinds kinds_;
    std::shared_ptr<kov::FormatQuantizer> m_, p_, s_;
    std::vector<QuantizeRecord>* log_;
};

}  // namespace testing_support
