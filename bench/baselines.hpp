// Hand-written folded antisymmetric FIR loops that brovatil is measured against: plain double
// arithmetic, the same fixed-point quantization inline or through virtual Quantizer calls, and
// MPFR at a fixed precision.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <mpfr.h>

#include "bench/workload.hpp"
#include "host/number.hpp"
#include "host/quantizer.hpp"

namespace bench {

// The state as one run of values: L-1 initial elements, then the M samples, so that at sample m
// the state element s[k] is ext[L-1+m-k] and no shift is needed.
inline std::vector<double> extendedSignal(const std::vector<double>& zi, const std::vector<double>& x,
                                          int32_t L) {
    std::vector<double> ext(static_cast<size_t>(L - 1) + x.size());
    for (int32_t j = 1; j < L; ++j) ext[static_cast<size_t>(L - 1 - j)] = zi[static_cast<size_t>(j)];
    std::copy(x.begin(), x.end(), ext.begin() + (L - 1));
    return ext;
}

// Quantizer stand-ins, each a double -> double function object.
struct NoQuantizer {
    double operator()(double v) const { return v; }
};

// Fixed-point W bits with F fraction bits, round to floor, saturate: the code floor(v * 2^F) is
// clamped to [-2^(W-1), 2^(W-1) - 1] and scaled back. W <= 53 keeps the clamp exact in doubles.
struct InlineFixed {
    double scale, unscale, low, high;
    InlineFixed(int32_t wordLength, int32_t fractionLength)
        : scale(std::ldexp(1.0, fractionLength)), unscale(std::ldexp(1.0, -fractionLength)),
          low(-std::ldexp(1.0, wordLength - 1)), high(std::ldexp(1.0, wordLength - 1) - 1.0) {}
    double operator()(double v) const {
        const double code = std::clamp(std::floor(v * scale), low, high);
        // + 0.0 turns a code of -0 into +0, as an integer code does.
        return code * unscale + 0.0;
    }
};

// A virtual quantize call on a double-mode number, as a straightforward loop over number objects
// makes it.
struct VirtualQuantizer {
    Quantizer* quantizer;
    uint32_t precision;
    double operator()(double v) const {
        number n(v, precision, false);
        quantizer->quantize(&n);
        return n.doubleValue();
    }
};

// y[m] for one real channel. Contract as brovatil's RRR kernel: per pair f = Qs(s[k] - s[L-1-k]),
// y = Qs(y + Qp(b[k] * Qm(f))); for odd L then y = Qs(y + Qp(b[P] * Qm(s[P]))).
template <class Q>
void foldedReal(const double* b, const double* ext, double* y, int32_t L, int32_t M, const Q& qm,
                const Q& qp, const Q& qs) {
    const int32_t pairs = L / 2;
    const bool odd = L % 2 != 0;
    for (int32_t m = 0; m < M; ++m) {
        const double* s = ext + (L - 1) + m;  // s[-k] is state element k
        double acc = 0.0;
        for (int32_t k = 0; k < pairs; ++k) {
            const double folded = qs(s[-k] - s[-(L - 1 - k)]);
            acc = qs(acc + qp(b[k] * qm(folded)));
        }
        if (odd) acc = qs(acc + qp(b[pairs] * qm(s[-pairs])));
        y[m] = acc;
    }
}

// y[m] for one complex channel, as brovatil's CC kernel: both parts folded, then the product in the
// order Qm(vr), Qm(vi), Qp(t1), Qp(t2), Qs(re), Qp(t3), Qp(t4), Qs(im), accumulated re then im.
template <class Q>
void foldedComplex(const double* bRe, const double* bIm, const double* extRe, const double* extIm,
                   double* yRe, double* yIm, int32_t L, int32_t M, const Q& qm, const Q& qp,
                   const Q& qs) {
    const int32_t pairs = L / 2;
    const bool odd = L % 2 != 0;
    for (int32_t m = 0; m < M; ++m) {
        const double* sRe = extRe + (L - 1) + m;
        const double* sIm = extIm + (L - 1) + m;
        double accRe = 0.0;
        double accIm = 0.0;
        auto tap = [&](double kr, double ki, double valueRe, double valueIm) {
            const double vr = qm(valueRe);
            const double vi = qm(valueIm);
            const double t1 = qp(kr * vr);
            const double t2 = qp(ki * vi);
            const double re = qs(t1 - t2);
            const double t3 = qp(kr * vi);
            const double t4 = qp(ki * vr);
            const double im = qs(t3 + t4);
            accRe = qs(accRe + re);
            accIm = qs(accIm + im);
        };
        for (int32_t k = 0; k < pairs; ++k) {
            const double fr = qs(sRe[-k] - sRe[-(L - 1 - k)]);
            const double fi = qs(sIm[-k] - sIm[-(L - 1 - k)]);
            tap(bRe[k], bIm[k], fr, fi);
        }
        if (odd) tap(bRe[pairs], bIm[pairs], sRe[-pairs], sIm[-pairs]);
        yRe[m] = accRe;
        yIm[m] = accIm;
    }
}

// The vectorised baselines of vector_baseline.cpp: foldedReal and foldedComplex with InlineFixed
// quantizers, a vector of samples at a time on the best Highway target the processor has.
void vectorFoldedRealFixed(const double* b, const double* ext, double* y, int32_t L, int32_t M,
                           const InlineFixed& q);
void vectorFoldedComplexFixed(const double* bRe, const double* bIm, const double* extRe, const double* extIm,
                              double* yRe, double* yIm, int32_t L, int32_t M, const InlineFixed& q);

// The real folded FIR on MPFR values of one precision, every value allocated once up front, with
// fixed-point W/F floor/saturate quantization done with MPFR operations in place; or, with an
// exponent length E, floating W/E convergent/inf quantization (the significand rounded to W-E bits
// with mpfr_prec_round, then the exponent range: Inf above it, the subnormal quantum below it).
class MpfrFoldedReal {
public:
    MpfrFoldedReal(const Signals& s, mpfr_prec_t precision, int32_t wordLength, int32_t fractionLength,
                   int32_t exponentLength = 0);
    ~MpfrFoldedReal();
    MpfrFoldedReal(const MpfrFoldedReal&) = delete;
    MpfrFoldedReal& operator=(const MpfrFoldedReal&) = delete;

    void run();
    // The outputs of the last run, each rounded to the nearest double.
    std::vector<double> outputs() const;

private:
    void quantize(mpfr_ptr v) const;

    int32_t L_, M_, fractionLength_, wordLength_, exponentLength_;
    std::vector<__mpfr_struct> b_, ext_, y_;
    mpfr_t folded_, product_, low_, high_;
};

// Complex counterpart of MpfrFoldedReal, with the CC order of operations.
class MpfrFoldedComplex {
public:
    MpfrFoldedComplex(const Signals& s, mpfr_prec_t precision, int32_t wordLength,
                      int32_t fractionLength, int32_t exponentLength = 0);
    ~MpfrFoldedComplex();
    MpfrFoldedComplex(const MpfrFoldedComplex&) = delete;
    MpfrFoldedComplex& operator=(const MpfrFoldedComplex&) = delete;

    void run();
    std::vector<double> outputsRe() const;
    std::vector<double> outputsIm() const;

private:
    void quantize(mpfr_ptr v) const;
    void tap(mpfr_srcptr kr, mpfr_srcptr ki, mpfr_srcptr valueRe, mpfr_srcptr valueIm, mpfr_ptr accRe,
             mpfr_ptr accIm);

    int32_t L_, M_, fractionLength_, wordLength_, exponentLength_;
    std::vector<__mpfr_struct> bRe_, bIm_, extRe_, extIm_, yRe_, yIm_;
    mpfr_t fr_, fi_, vr_, vi_, t1_, t2_, t3_, t4_, low_, high_;
};

}  // namespace bench
