// The quantized fold, multiply and accumulate steps of the filter, written once over a
// representation of the values: numbers one at a time, blocks of doubles, or vector lanes.
//
// Qm, Qp and Qs below are the representation's multiplicand, product and sum quantization. The
// order in which values are formed and quantized is part of the result: each step makes its
// quantize calls in exactly the order written, whatever the values and whatever the representation.
//
// A representation R supplies:
//   R::Value, R::Complex (a pair with members re and im)     the values the steps make
//   copy(a)            a new value equal to the operand a
//   subtract(a, b), add(a, b)       a -= b, a += b, in place
//   product(k, v)      a new value, coefficient k (left operand) times value v
//   quantizeMultiplicand(v), quantizeProduct(v), quantizeSum(v)    in place
//   complex(re, im)    a new pair from two values
//   widen(k)           a real coefficient as the complex pair (k, 0)
//
// Written once for every Highway target: a file that instantiates the steps for vector lanes and
// dispatches at run time includes this header once per target through hwy/foreach_target.h (hence
// the toggled guard below), so that each target's instantiations are that target's code; any other
// file includes it once, for its static target. The steps are inlined always, so that a
// representation's state (the vector quantizers' counts) stays in registers across a sample.
#if defined(BROVATIL_ARITH_STEPS_HPP) == defined(HWY_TARGET_TOGGLE)
#ifdef BROVATIL_ARITH_STEPS_HPP
#undef BROVATIL_ARITH_STEPS_HPP
#else
#define BROVATIL_ARITH_STEPS_HPP
#endif

#include <hwy/highway.h>

#include <utility>

HWY_BEFORE_NAMESPACE();
namespace brovatil::HWY_NAMESPACE {

// Complex operands are the ones with parts.
template <class T>
concept Paired = requires(const T& value) {
    value.re;
    value.im;
};

// Difference of two state taps: a - b, then Qs. Neither operand changes.
template <class R, class A, class B>
HWY_INLINE typename R::Value foldReal(R& r, const A& a, const B& b) {
    typename R::Value difference = r.copy(a);
    r.subtract(difference, b);
    r.quantizeSum(difference);
    return difference;
}

// Difference of two complex state taps, part by part: re - re then Qs, im - im then Qs (two
// statements, since the order of a call's arguments is not fixed).
template <class R, class A, class B>
HWY_INLINE typename R::Complex foldComplex(R& r, const A& a, const B& b) {
    typename R::Value re = foldReal(r, a.re, b.re);
    typename R::Value im = foldReal(r, a.im, b.im);
    return r.complex(std::move(re), std::move(im));
}

// Product of coefficient k and value v: v is quantized in a copy (Qm), the product is
// product-quantized (Qp); k and v are left unchanged.
template <class R, class K, class V>
HWY_INLINE typename R::Value multiplyReal(R& r, const K& k, const V& v) {
    typename R::Value value = r.copy(v);
    r.quantizeMultiplicand(value);
    typename R::Value product = r.product(k, value);
    r.quantizeProduct(product);
    return product;
}

// Complex product of coefficient k and value v. Both parts of v are multiplicand-quantized once,
// in a copy; the four partial products are formed before anything else; the real part is
// completed, sum quantization included, before the imaginary part's products are
// product-quantized:
//   re = Qs(Qp(k.re * Qm(v.re)) - Qp(k.im * Qm(v.im)))
//   im = Qs(Qp(k.re * Qm(v.im)) + Qp(k.im * Qm(v.re)))
template <class R, class K, class V>
HWY_INLINE typename R::Complex multiplyComplex(R& r, const K& k, const V& v) {
    typename R::Value vr = r.copy(v.re);
    typename R::Value vi = r.copy(v.im);
    r.quantizeMultiplicand(vr);
    r.quantizeMultiplicand(vi);
    typename R::Value t1 = r.product(k.re, vr);
    typename R::Value t2 = r.product(k.im, vi);
    typename R::Value t3 = r.product(k.re, vi);
    typename R::Value t4 = r.product(k.im, vr);
    r.quantizeProduct(t1);
    r.quantizeProduct(t2);
    r.subtract(t1, t2);
    r.quantizeSum(t1);
    r.quantizeProduct(t3);
    r.quantizeProduct(t4);
    r.add(t3, t4);
    r.quantizeSum(t3);
    return r.complex(std::move(t1), std::move(t3));
}

// acc += p, then Qs on the accumulator itself: it holds the quantized running sum.
template <class R, class Acc, class P>
HWY_INLINE void accumulateReal(R& r, Acc& acc, const P& p) {
    r.add(acc, p);
    r.quantizeSum(acc);
}

// Real part first: acc.re += p.re then Qs, acc.im += p.im then Qs.
template <class R, class Acc, class P>
HWY_INLINE void accumulateComplex(R& r, Acc& acc, const P& p) {
    r.add(acc.re, p.re);
    r.quantizeSum(acc.re);
    r.add(acc.im, p.im);
    r.quantizeSum(acc.im);
}

// The fold of a pair of state taps, real or complex by the state's type.
template <class R, class Tap>
HWY_INLINE auto fold(R& r, const Tap& a, const Tap& b) {
    if constexpr (Paired<Tap>) {
        return foldComplex(r, a, b);
    } else {
        return foldReal(r, a, b);
    }
}

// One tap: the product of coefficient k and value v accumulated into acc. A real coefficient in a
// complex variant goes through the full complex multiplication as the pair (k, 0).
template <class R, class Acc, class K, class V>
HWY_INLINE void multiplyAccumulate(R& r, Acc& acc, const K& k, const V& v) {
    if constexpr (!Paired<Acc>) {
        accumulateReal(r, acc, multiplyReal(r, k, v));
    } else if constexpr (Paired<K>) {
        accumulateComplex(r, acc, multiplyComplex(r, k, v));
    } else {
        accumulateComplex(r, acc, multiplyComplex(r, r.widen(k), v));
    }
}

}  // namespace brovatil::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // BROVATIL_ARITH_STEPS_HPP
