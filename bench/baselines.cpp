// The MPFR baselines: every value made once, the filter loop only computes.
#include "bench/baselines.hpp"

namespace bench {

namespace {

// Filters signals in MPFR arithmetic through a folded FIR that subtracts mirrored samples, with
// one number format applied after each fold, product and sum. The constructors convert the
// coefficients, samples and zeroed outputs to MPFR values and set up the temporaries and range
// limits. run() then overwrites the temporaries and builds each output in place as its own
// accumulator, zeroing it first so that a run can be repeated. Results become doubles only when
// the outputs are asked for, after run().
std::vector<__mpfr_struct> mpfrValues(const std::vector<double>& values, mpfr_prec_t precision) {
    std::vector<__mpfr_struct> result(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        mpfr_init2(&result[i], precision);
        mpfr_set_d(&result[i], values[i], MPFR_RNDN);
    }
    return result;
}

// Each struct only points to the significand MPFR allocated for it, and the vector does not free
// it, so a vector from mpfrValues needs exactly one call here.
void clearValues(std::vector<__mpfr_struct>& values) {
    for (__mpfr_struct& v : values) mpfr_clear(&v);
}

std::vector<double> toDoubles(const std::vector<__mpfr_struct>& values) {
    std::vector<double> result(values.size());
    for (size_t i = 0; i < values.size(); ++i) result[i] = mpfr_get_d(&values[i], MPFR_RNDN);
    return result;
}

// The limits are integers in units of the last fraction bit: W = 8 gives -128 and 127. The upper
// one needs W - 1 bits of precision; with fewer, the subtraction would round back to 2^(W - 1).
void initRange(mpfr_ptr low, mpfr_ptr high, mpfr_prec_t precision, int32_t wordLength) {
    mpfr_init2(low, precision);
    mpfr_init2(high, precision);
    mpfr_set_si_2exp(low, -1, wordLength - 1, MPFR_RNDN);
    mpfr_set_ui_2exp(high, 1, wordLength - 1, MPFR_RNDN);
    mpfr_sub_ui(high, high, 1, MPFR_RNDN);
}

// floor(v * 2^F) clamped to [low, high], scaled back. Exact when the precision holds W bits.
inline void quantizeFixed(mpfr_ptr v, int32_t fractionLength, mpfr_srcptr low, mpfr_srcptr high) {
    // With W = 8 and F = 4, 1.3 becomes 20.8, then 20, then 1.25, while -1.3 goes down to -21 and
    // gives -1.3125; 10 becomes 160, is clamped to 127 and gives 7.9375.
    mpfr_mul_2si(v, v, fractionLength, MPFR_RNDN);
    mpfr_floor(v, v);
    if (mpfr_cmp(v, high) > 0) {
        mpfr_set(v, high, MPFR_RNDN);
    } else if (mpfr_cmp(v, low) < 0) {
        mpfr_set(v, low, MPFR_RNDN);
    }
    mpfr_mul_2si(v, v, -fractionLength, MPFR_RNDN);
}

// Floating W/E, convergent rounding, overflow to Inf: the significand rounded to t + 1 = W - E
// bits, then the exponent range [1 - top, top] of 2^(W-E-1)-based binades, the subnormal range on
// the quantum 2^(1 - top - t).
inline void quantizeFloating(mpfr_ptr v, int32_t wordLength, int32_t exponentLength) {
    const long t = wordLength - exponentLength - 1;
    const long top = (1L << (exponentLength - 1)) - 1;
    // Rounding comes before the range check because it can carry into the next binade: with W = 16
    // and E = 5, 65520 is a tie at 11 bits, goes to 65536 and so overflows. The call also leaves v
    // itself at t + 1 bits, so later results stored in v are rounded to that.
    mpfr_prec_round(v, t + 1, MPFR_RNDN);
    // Zero, Inf and NaN have no exponent to read and stay as they are.
    if (!mpfr_regular_p(v)) return;
    const long binade = mpfr_get_exp(v) - 1;  // 2^binade <= |v| < 2^(binade + 1)
    if (binade > top) {
        mpfr_set_inf(v, mpfr_signbit(v) ? -1 : 1);
    } else if (binade < 1 - top) {
        const bool negative = mpfr_signbit(v) != 0;
        // Scaling turns the subnormal quantum into 1, so that rounding to an integer rounds to the
        // quantum: with W = 16 and E = 5 the factor is 2^24, and 3 * 2^-26 becomes 0.75, then 1,
        // then 2^-24.
        mpfr_mul_2si(v, v, t - (1 - top), MPFR_RNDN);
        mpfr_rint(v, v, MPFR_RNDN);
        if (mpfr_zero_p(v)) {
            mpfr_set_zero(v, negative ? -1 : 1);
        } else {
            mpfr_mul_2si(v, v, (1 - top) - t, MPFR_RNDN);
        }
    }
}

// The quantization of a baseline: floating when it has an exponent length, else fixed.
inline void quantizeFormat(mpfr_ptr v, int32_t wordLength, int32_t fractionLength, int32_t exponentLength,
                           mpfr_srcptr low, mpfr_srcptr high) {
    if (exponentLength > 0) {
        quantizeFloating(v, wordLength, exponentLength);
    } else {
        quantizeFixed(v, fractionLength, low, high);
    }
}

}  // namespace

MpfrFoldedReal::MpfrFoldedReal(const Signals& s, mpfr_prec_t precision, int32_t wordLength,
                               int32_t fractionLength, int32_t exponentLength)
    : L_(s.L), M_(s.M), fractionLength_(fractionLength), wordLength_(wordLength), exponentLength_(exponentLength),
      b_(mpfrValues(s.bRe, precision)),
      ext_(mpfrValues(extendedSignal(s.ziRe, s.xRe, s.L), precision)),
      y_(mpfrValues(std::vector<double>(static_cast<size_t>(s.M)), precision)) {
    mpfr_init2(folded_, precision);
    mpfr_init2(product_, precision);
    initRange(low_, high_, precision, wordLength);
}

MpfrFoldedReal::~MpfrFoldedReal() {
    mpfr_clears(folded_, product_, low_, high_, static_cast<mpfr_ptr>(nullptr));
    clearValues(b_);
    clearValues(ext_);
    clearValues(y_);
}

void MpfrFoldedReal::quantize(mpfr_ptr v) const {
    quantizeFormat(v, wordLength_, fractionLength_, exponentLength_, low_, high_);
}

void MpfrFoldedReal::run() {
    const int32_t pairs = L_ / 2;
    for (int32_t m = 0; m < M_; ++m) {
        // The highest element that output m reads: with L = 5 and m = 0 it is element 4, the folds
        // pair 4 with 0 and 3 with 1, and element 2 remains as the middle tap.
        const __mpfr_struct* s = ext_.data() + (L_ - 1) + m;
        mpfr_ptr acc = &y_[static_cast<size_t>(m)];
        mpfr_set_zero(acc, 1);
        for (int32_t k = 0; k < pairs; ++k) {
            mpfr_sub(folded_, s - k, s - (L_ - 1 - k), MPFR_RNDN);
            quantize(folded_);  // sum
            quantize(folded_);  // multiplicand, on the fold, which nothing else reads
            mpfr_mul(product_, &b_[static_cast<size_t>(k)], folded_, MPFR_RNDN);
            quantize(product_);
            mpfr_add(acc, acc, product_, MPFR_RNDN);
            quantize(acc);
        }
        if (L_ % 2 != 0) {
            // The middle sample has no partner to subtract. It is copied because quantizing works
            // in place and other outputs read the same sample.
            mpfr_set(folded_, s - pairs, MPFR_RNDN);
            quantize(folded_);
            mpfr_mul(product_, &b_[static_cast<size_t>(pairs)], folded_, MPFR_RNDN);
            quantize(product_);
            mpfr_add(acc, acc, product_, MPFR_RNDN);
            quantize(acc);
        }
    }
}

std::vector<double> MpfrFoldedReal::outputs() const { return toDoubles(y_); }

MpfrFoldedComplex::MpfrFoldedComplex(const Signals& s, mpfr_prec_t precision, int32_t wordLength,
                                     int32_t fractionLength, int32_t exponentLength)
    : L_(s.L), M_(s.M), fractionLength_(fractionLength), wordLength_(wordLength), exponentLength_(exponentLength),
      bRe_(mpfrValues(s.bRe, precision)),
      bIm_(mpfrValues(s.bIm, precision)),
      extRe_(mpfrValues(extendedSignal(s.ziRe, s.xRe, s.L), precision)),
      extIm_(mpfrValues(extendedSignal(s.ziIm, s.xIm, s.L), precision)),
      yRe_(mpfrValues(std::vector<double>(static_cast<size_t>(s.M)), precision)),
      yIm_(mpfrValues(std::vector<double>(static_cast<size_t>(s.M)), precision)) {
    for (mpfr_ptr v : {fr_, fi_, vr_, vi_, t1_, t2_, t3_, t4_}) mpfr_init2(v, precision);
    initRange(low_, high_, precision, wordLength);
}

MpfrFoldedComplex::~MpfrFoldedComplex() {
    for (mpfr_ptr v : {fr_, fi_, vr_, vi_, t1_, t2_, t3_, t4_, low_, high_}) mpfr_clear(v);
    for (auto* values : {&bRe_, &bIm_, &extRe_, &extIm_, &yRe_, &yIm_}) clearValues(*values);
}

void MpfrFoldedComplex::quantize(mpfr_ptr v) const {
    quantizeFormat(v, wordLength_, fractionLength_, exponentLength_, low_, high_);
}

// Adds the product of k and v to the accumulators: k = 1 + 2i and v = 3 + 4i give partial products
// 3, 8, 4 and 6, hence -5 and 10.
void MpfrFoldedComplex::tap(mpfr_srcptr kr, mpfr_srcptr ki, mpfr_srcptr valueRe,
                            mpfr_srcptr valueIm, mpfr_ptr accRe, mpfr_ptr accIm) {
    mpfr_set(vr_, valueRe, MPFR_RNDN);
    mpfr_set(vi_, valueIm, MPFR_RNDN);
    quantize(vr_);
    quantize(vi_);
    mpfr_mul(t1_, kr, vr_, MPFR_RNDN);
    mpfr_mul(t2_, ki, vi_, MPFR_RNDN);
    mpfr_mul(t3_, kr, vi_, MPFR_RNDN);
    mpfr_mul(t4_, ki, vr_, MPFR_RNDN);
    quantize(t1_);
    quantize(t2_);
    // The difference of two quantized products can leave the range, so it is quantized again
    // before it is accumulated: with W = 8 and F = 0, 100 - (-100) is clamped to 127.
    mpfr_sub(t1_, t1_, t2_, MPFR_RNDN);
    quantize(t1_);
    quantize(t3_);
    quantize(t4_);
    mpfr_add(t3_, t3_, t4_, MPFR_RNDN);
    quantize(t3_);
    mpfr_add(accRe, accRe, t1_, MPFR_RNDN);
    quantize(accRe);
    mpfr_add(accIm, accIm, t3_, MPFR_RNDN);
    quantize(accIm);
}

void MpfrFoldedComplex::run() {
    const int32_t pairs = L_ / 2;
    for (int32_t m = 0; m < M_; ++m) {
        const __mpfr_struct* sRe = extRe_.data() + (L_ - 1) + m;
        const __mpfr_struct* sIm = extIm_.data() + (L_ - 1) + m;
        mpfr_ptr accRe = &yRe_[static_cast<size_t>(m)];
        mpfr_ptr accIm = &yIm_[static_cast<size_t>(m)];
        mpfr_set_zero(accRe, 1);
        mpfr_set_zero(accIm, 1);
        for (int32_t k = 0; k < pairs; ++k) {
            mpfr_sub(fr_, sRe - k, sRe - (L_ - 1 - k), MPFR_RNDN);
            quantize(fr_);
            mpfr_sub(fi_, sIm - k, sIm - (L_ - 1 - k), MPFR_RNDN);
            quantize(fi_);
            tap(&bRe_[static_cast<size_t>(k)], &bIm_[static_cast<size_t>(k)], fr_, fi_, accRe, accIm);
        }
        if (L_ % 2 != 0) {
            // The stored samples are passed directly here, so tap must go on quantizing copies of
            // its value.
            tap(&bRe_[static_cast<size_t>(pairs)], &bIm_[static_cast<size_t>(pairs)], sRe - pairs,
                sIm - pairs, accRe, accIm);
        }
    }
}

std::vector<double> MpfrFoldedComplex::outputsRe() const { return toDoubles(yRe_); }
std::vector<double> MpfrFoldedComplex::outputsIm() const { return toDoubles(yIm_); }

}  // namespace bench
