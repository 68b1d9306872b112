// The quantized fold, multiply and accumulate steps of the filter, in a real and a complex form.
//
// Qm, Qp and Qs below are the multiplicand, product and sum quantizers of the current call, read
// from their slots at each use. The order in which values are formed and quantized is part of the
// result: each function makes its quantize calls in exactly the order written, whatever the values.
#pragma once

#include "gateway/quantizer_slots.hpp"
#include "numbers/complex_number.hpp"

namespace brovatil {

inline void quantizeMultiplicand(number& value) { quantizerSlots.multiplicand->quantize(&value); }
inline void quantizeProduct(number& value) { quantizerSlots.product->quantize(&value); }
inline void quantizeSum(number& value) { quantizerSlots.sum->quantize(&value); }

// Difference of two state taps: a - b, then Qs. Neither operand changes.
inline number foldReal(const number& a, const number& b) {
    number difference = zeroNumber();
    difference = a;
    difference -= b;
    quantizeSum(difference);
    number result = zeroNumber();
    result = difference;
    return result;
}

// Difference of two complex state taps, part by part: re - re then Qs, im - im then Qs.
inline ComplexNumber foldComplex(const ComplexNumber& a, const ComplexNumber& b) {
    number re(a.re);
    number im(a.im);
    re -= b.re;
    quantizeSum(re);
    im -= b.im;
    quantizeSum(im);
    return ComplexNumber(re, im);
}

// Product of coefficient k and value v: v is quantized in a copy (Qm), the product is
// product-quantized (Qp); k and v are left unchanged.
inline number multiplyReal(const number& k, const number& v) {
    number product = zeroNumber();
    product = k;
    number value(v);
    quantizeMultiplicand(value);
    product *= value;
    quantizeProduct(product);
    number result = zeroNumber();
    result = product;
    return result;
}

// Complex product of coefficient k and value v, stored into k (callers pass a copy of the
// coefficient). Both parts of v are multiplicand-quantized once, in a copy; the four partial
// products are formed before k changes; the real part is completed, sum quantization included,
// before the imaginary part's products are product-quantized:
//   re = Qs(Qp(k.re * Qm(v.re)) - Qp(k.im * Qm(v.im)))
//   im = Qs(Qp(k.re * Qm(v.im)) + Qp(k.im * Qm(v.re)))
inline ComplexNumber& multiplyComplex(ComplexNumber& k, const ComplexNumber& v) {
    number vr(v.re);
    number vi(v.im);
    quantizeMultiplicand(vr);
    quantizeMultiplicand(vi);
    number t1 = k.re * vr;
    number t2 = k.im * vi;
    number t3 = k.re * vi;
    number t4 = k.im * vr;
    quantizeProduct(t1);
    quantizeProduct(t2);
    t1 -= t2;
    quantizeSum(t1);
    quantizeProduct(t3);
    quantizeProduct(t4);
    t3 += t4;
    quantizeSum(t3);
    k.re = t1;
    k.im = t3;
    return k;
}

// acc += p, then Qs on the accumulator itself: it holds the quantized running sum.
inline void accumulateReal(number& acc, const number& p) {
    acc += p;
    quantizeSum(acc);
}

// Real part first: acc.re += p.re then Qs, acc.im += p.im then Qs.
inline void accumulateComplex(ComplexNumber& acc, const ComplexNumber& p) {
    acc.re += p.re;
    quantizeSum(acc.re);
    acc.im += p.im;
    quantizeSum(acc.im);
}

// The same steps by operand type, for the filter body shared by the five variants.
inline number fold(const number& a, const number& b) { return foldReal(a, b); }
inline ComplexNumber fold(const ComplexNumber& a, const ComplexNumber& b) { return foldComplex(a, b); }

// One tap: the product of coefficient k and value v accumulated into acc.
inline void multiplyAccumulate(number& acc, const number& k, const number& v) {
    accumulateReal(acc, multiplyReal(k, v));
}
inline void multiplyAccumulate(ComplexNumber& acc, const ComplexNumber& k, const ComplexNumber& v) {
    ComplexNumber product(k);
    accumulateComplex(acc, multiplyComplex(product, v));
}
// A real coefficient in a complex variant goes through the full complex multiplication as the
// pair (k, 0), its zero imaginary part built afresh for every tap.
inline void multiplyAccumulate(ComplexNumber& acc, const number& k, const ComplexNumber& v) {
    ComplexNumber product(k);
    accumulateComplex(acc, multiplyComplex(product, v));
}

}  // namespace brovatil
