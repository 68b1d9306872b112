// The steps of steps.hpp on numbers, one value at a time: the representation every call can take,
// and the one the faster representations are tested against.
//
// Qm, Qp and Qs are the multiplicand, product and sum quantizers of the current call, read from
// their slots at each use.
#pragma once

#include "arith/quantizer_slots.hpp"
#include "arith/steps.hpp"
#include "numbers/complex_number.hpp"

namespace brovatil {

struct OneAtATime {
    using Value = number;
    using Complex = ComplexNumber;

    // The real forms build their temporaries at zero and then assign them, which copies value,
    // precision and mode.
    static number copy(const number& a) {
        number result = zeroNumber();
        result = a;
        return result;
    }
    static void subtract(number& a, const number& b) { a -= b; }
    static void add(number& a, const number& b) { a += b; }
    static number product(const number& k, const number& v) { return k * v; }
    static void quantizeMultiplicand(number& value) { quantizerSlots.multiplicand->quantize(&value); }
    static void quantizeProduct(number& value) { quantizerSlots.product->quantize(&value); }
    static void quantizeSum(number& value) { quantizerSlots.sum->quantize(&value); }
    static ComplexNumber complex(const number& re, const number& im) { return ComplexNumber(re, im); }
    // Its imaginary part a new zero at the default precision, built afresh for every tap.
    static ComplexNumber widen(const number& k) { return ComplexNumber(k); }
};

inline OneAtATime oneAtATime;

// The steps as this file's static target compiles them (numbers hold no vectors).
namespace steps = HWY_NAMESPACE;

inline number foldReal(const number& a, const number& b) { return steps::foldReal(oneAtATime, a, b); }
inline ComplexNumber foldComplex(const ComplexNumber& a, const ComplexNumber& b) {
    return steps::foldComplex(oneAtATime, a, b);
}
inline number multiplyReal(const number& k, const number& v) { return steps::multiplyReal(oneAtATime, k, v); }
// Stores the product into k (callers pass a copy of the coefficient); all four partial products
// are formed before k changes.
inline ComplexNumber& multiplyComplex(ComplexNumber& k, const ComplexNumber& v) {
    k = steps::multiplyComplex(oneAtATime, k, v);
    return k;
}
inline void accumulateReal(number& acc, const number& p) { steps::accumulateReal(oneAtATime, acc, p); }
inline void accumulateComplex(ComplexNumber& acc, const ComplexNumber& p) {
    steps::accumulateComplex(oneAtATime, acc, p);
}

}  // namespace brovatil
