// The one-at-a-time steps on scratch numbers, for calls with multiple-precision numbers.
#include "filter/multiple_kernel.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "arith/quantizer_slots.hpp"
#include "arith/steps.hpp"
#include "filter/state_steps.hpp"
#include "filter/tap_line.hpp"
#include "filter/tap_loop.hpp"
#include "host/call_control.hpp"
#include "numbers/number_array.hpp"

namespace brovatil {

namespace {

// The steps as this file's static target compiles them (numbers hold no vectors).
namespace steps = HWY_NAMESPACE;

// A value is a number of a ring of scratch numbers built once per loop; operands are pointers to
// the numbers of the call. Each step's value is what the one-at-a-time representation forms (a
// copy is an assignment, which copies value, precision and mode; a difference or a product is the
// left operand's copy with the operation applied in place, rounded once at the larger precision),
// so the values and the quantize calls are the same; but no step here copies a value that a
// hand-written loop would not. The copy of an operand is only made when it is quantized as it
// stands: until then it is pending, and a difference formed from it is one operation into its
// scratch number. A scratch number that is given a result of its own MPFR precision keeps its
// storage: in multiple-precision mode no step takes or gives back a block.
class InScratch {
public:
    struct Value {
        number* scratch;        // holds the value, or will
        const number* copyOf;   // non-null while the value is a copy of this operand not yet made
    };
    using Complex = Pair<Value>;

    // The quantizers are read from the slots once: nothing changes them while a loop runs.
    InScratch()
        : multiplicand_(quantizerSlots.multiplicand), product_(quantizerSlots.product), sum_(quantizerSlots.sum),
          ring_(zeroNumber()), zero_(zeroNumber()) {}

    Value copy(const number* a) { return {&ring_.next(), a}; }
    // A value the steps made is copied only into the multiplicand (the fold), after which they read
    // it no more: the copy is the value itself.
    static Value copy(const Value& value) { return value; }
    static void subtract(Value& a, const number* b) {
        if (a.copyOf != nullptr) {
            a.scratch->assignDifference(*a.copyOf, *b);
            a.copyOf = nullptr;
        } else {
            *a.scratch -= *b;
        }
    }
    static void subtract(Value& a, const Value& b) { *made(a) -= *b.scratch; }
    static void add(Value& a, const Value& b) { *made(a) += *b.scratch; }
    static void add(number* a, const Value& b) { *a += *b.scratch; }
    Value product(const number* k, const Value& v) {
        number* result = &ring_.next();
        result->assignProduct(*k, *v.scratch);
        return {result, nullptr};
    }
    void quantizeMultiplicand(Value& value) const { multiplicand_->quantize(made(value)); }
    void quantizeProduct(Value& value) const { product_->quantize(made(value)); }
    void quantizeSum(Value& value) const { sum_->quantize(made(value)); }
    void quantizeSum(number* value) const { sum_->quantize(value); }
    static Complex complex(Value re, Value im) { return {re, im}; }
    // The pair (k, 0) with the zero a number built at zero now, as the one-at-a-time widening
    // builds it for every tap; the steps only read it.
    Pair<const number*> widen(const number* k) {
        if (zero_.precision() != number::getDefaultPrecision() ||
            zero_.isMultiplePrecision() == zeroIsDoubleMode()) {
            zero_ = zeroNumber();
        }
        return {k, &zero_};
    }

private:
    // The value's number, its pending copy made first.
    static number* made(Value& value) {
        if (value.copyOf != nullptr) {
            *value.scratch = *value.copyOf;
            value.copyOf = nullptr;
        }
        return value.scratch;
    }

    Quantizer* multiplicand_;
    Quantizer* product_;
    Quantizer* sum_;
    ScratchRing<number> ring_;
    number zero_;
};

// The state moved on by one sample without copying a value: s[j] takes s[j-1]'s number for j >= 1
// (numbers are swapped, which moves their MPFR storage), and s[0] the number that left s[L-1],
// for the next sample's input to overwrite.
inline void swapElements(number& a, number& b) noexcept { swap(a, b); }
inline void swapElements(ComplexNumber& a, ComplexNumber& b) noexcept {
    swap(a.re, b.re);
    swap(a.im, b.im);
}
template <class State>
void rotateState(State* s, int32_t L) {
    for (int32_t j = L - 1; j >= 1; --j) swapElements(s[j], s[j - 1]);
}

// s[0] := x[m] as storeInput stores it into the number s[0] holds in the one-at-a-time loop, where
// s[0] is never replaced: a real sample in a complex state takes, as its imaginary part, a zero of
// that number's own precision and mode (`zero`, made from it before the loop).
template <class State, class Signal>
void storeSample(State& s0, const Signal& x, const number& zero) {
    if constexpr (std::is_same_v<State, ComplexNumber> && std::is_same_v<Signal, number>) {
        s0.re = x;
        s0.im = zero;
    } else {
        storeInput(s0, x);
    }
}

// The zero of storeSample: the imaginary part of s[0] with the value 0, or any number for states
// that need none.
inline number zeroLike(const number& value) { return value; }
inline number zeroLike(const ComplexNumber& value) {
    number zero = value.im;
    zero = 0.0;
    return zero;
}

inline const number* operand(const number& value) { return &value; }
inline Pair<const number*> operand(const ComplexNumber& value) { return {&value.re, &value.im}; }
inline number* accumulator(number& value) { return &value; }
inline Pair<number*> accumulator(ComplexNumber& value) { return {&value.re, &value.im}; }

// The loop of both entry points below; `sampleDone` (null for none) is called after each sample.
template <class V>
void filterMultiple(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                    const typename V::signal* x, int32_t L, int32_t M, const SampleDone* sampleDone) {
    // Only numbers and the quantizers of the path's choice run here: MPFR's range stays as set.
    const number::WideRangeScope wideRange;
    InScratch r;
    const number zero = zeroLike(s[0]);
    const auto tap = [s](int32_t j) { return operand(s[j]); };
    const auto coefficient = [b](int32_t k) { return operand(b[k]); };
    for (int32_t m = 0; m < M; ++m) {
        kovPollStop();
        storeSample(s[0], x[m], zero);
        auto acc = accumulator(y[m]);
        steps::accumulateTaps(r, acc, tap, coefficient, L);
        rotateState(s, L);
        if (sampleDone != nullptr) {
            // The one-at-a-time loop leaves each sample in s[0] as well as in s[1].
            storeSample(s[0], x[m], zero);
            (*sampleDone)(m);
        }
    }
    if (M > 0) storeSample(s[0], x[M - 1], zero);
}

}  // namespace

template <class V>
void filterColumnMultiple(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                          const typename V::signal* x, int32_t L, int32_t M) {
    filterMultiple<V>(y, s, b, x, L, M, nullptr);
}

template <class V>
void traceColumnMultiple(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                         const typename V::signal* x, int32_t L, int32_t M, const SampleDone& sampleDone) {
    filterMultiple<V>(y, s, b, x, L, M, &sampleDone);
}

#define BROVATIL_DEFINE_MULTIPLE(V)                                                               \
    template void filterColumnMultiple<V>(V::state*, V::state*, const V::coefficient*, const V::signal*, \
                                          int32_t, int32_t);                                      \
    template void traceColumnMultiple<V>(V::state*, V::state*, const V::coefficient*, const V::signal*,  \
                                         int32_t, int32_t, const SampleDone&);
BROVATIL_FOR_EACH_VARIANT(BROVATIL_DEFINE_MULTIPLE)
#undef BROVATIL_DEFINE_MULTIPLE

}  // namespace brovatil
