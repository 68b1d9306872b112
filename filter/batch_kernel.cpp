// The batched kernel: a block of samples at a time, each step applied to the whole block.
//
// The state vector of sample m is a window on one line of taps: with u[L-1+t] = x[t] and
// u[L-1-j] = s[j] (the initial state, j >= 1), tap s[j] of sample m is u[L-1+m-j]. So a tap of a
// block of samples is a contiguous run of u, and a pair's fold for the whole block is one pass.
#include "filter/batch_kernel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

#include "filter/state_steps.hpp"
#include "gateway/quantizer_slots.hpp"
#include "host/call_control.hpp"
#include "host/lane_quantizer.hpp"

namespace brovatil {

namespace {

// Samples filtered side by side: enough to amortise a batch call, few enough to stay in L1.
constexpr int32_t blockSize = 256;

void quantizeMultiplicand(double* values, int32_t count) {
    quantizerSlots.multiplicand->quantizeBatch(values, static_cast<std::size_t>(count));
}
void quantizeProduct(double* values, int32_t count) {
    quantizerSlots.product->quantizeBatch(values, static_cast<std::size_t>(count));
}
void quantizeSum(double* values, int32_t count) {
    quantizerSlots.sum->quantizeBatch(values, static_cast<std::size_t>(count));
}

bool isDoubleMode(const number& value) { return !value.isMultiplePrecision(); }
bool isDoubleMode(const ComplexNumber& value) { return isDoubleMode(value.re) && isDoubleMode(value.im); }

template <class Element>
bool allDoubleMode(const NumberArray<Element>& numbers) {
    std::atomic<bool> all{true};
    forEachElementRange(numbers.size(), [&](int64_t begin, int64_t end) {
        const Element* first = numbers.data();
        if (!std::all_of(first + begin, first + end, [](const Element& value) { return isDoubleMode(value); })) {
            all.store(false);
        }
    });
    return all.load();
}

// Part 0 (real) or 1 (imaginary) of an element. A real coefficient stands for the pair (k, 0),
// and a real sample enters a complex state with the imaginary part 0, both a +0.
double partOf(const number& value, int part) { return part == 0 ? value.doubleValue() : 0.0; }
double partOf(const ComplexNumber& value, int part) {
    return part == 0 ? value.re.doubleValue() : value.im.doubleValue();
}
void setPart(number& target, int, double value) { target.setDoubleValue(value); }
void setPart(ComplexNumber& target, int part, double value) {
    (part == 0 ? target.re : target.im).setDoubleValue(value);
}

template <class State>
constexpr int partsOf = std::is_same_v<State, ComplexNumber> ? 2 : 1;

using Buffer = std::vector<double>;

// The tap lines and outputs of one block, a lane per part of the state.
template <int Parts>
struct Block {
    std::array<Buffer, Parts> taps;  // L - 1 earlier taps, then the block's samples
    std::array<Buffer, Parts> out;   // the block's outputs
    std::array<Buffer, 4> scratch;

    explicit Block(int32_t L) {
        for (Buffer& lane : taps) lane.resize(static_cast<std::size_t>(L - 1 + blockSize));
        for (Buffer& lane : out) lane.resize(blockSize);
        for (Buffer& lane : scratch) lane.resize(blockSize);
    }
    // Tap s[j] of the block's first sample.
    const double* tap(int part, int32_t j, int32_t L) const { return taps[part].data() + (L - 1 - j); }
};

// Real state: y += Qp(k * Qm(v)), then Qs; `v` is the samples' values, overwritten.
void multiplyAccumulate(Block<1>&, double* const out[], double k, double /*kImag*/, double* v, double*,
                        int32_t count) {
    quantizeMultiplicand(v, count);
    for (int32_t i = 0; i < count; ++i) v[i] = k * v[i];
    quantizeProduct(v, count);
    for (int32_t i = 0; i < count; ++i) out[0][i] += v[i];
    quantizeSum(out[0], count);
}

// Complex state: the complex product of (kr, ki) and (vr, vi) with its eight quantize steps, then
// accumulation real part first; vr and vi are overwritten.
void multiplyAccumulate(Block<2>& block, double* const out[], double kr, double ki, double* vr, double* vi,
                        int32_t count) {
    double* t2 = block.scratch[2].data();
    double* t4 = block.scratch[3].data();
    quantizeMultiplicand(vr, count);
    quantizeMultiplicand(vi, count);
    for (int32_t i = 0; i < count; ++i) {
        const double re = vr[i], im = vi[i];
        vr[i] = kr * re;  // t1
        t2[i] = ki * im;
        vi[i] = kr * im;  // t3
        t4[i] = ki * re;
    }
    double* t1 = vr;
    double* t3 = vi;
    quantizeProduct(t1, count);
    quantizeProduct(t2, count);
    for (int32_t i = 0; i < count; ++i) t1[i] -= t2[i];
    quantizeSum(t1, count);
    quantizeProduct(t3, count);
    quantizeProduct(t4, count);
    for (int32_t i = 0; i < count; ++i) t3[i] += t4[i];
    quantizeSum(t3, count);
    for (int part = 0; part < 2; ++part) {
        const double* product = part == 0 ? t1 : t3;
        for (int32_t i = 0; i < count; ++i) out[part][i] += product[i];
        quantizeSum(out[part], count);
    }
}

// Samples first .. first + count - 1 of a block, one pass of a step over all of them at a time.
template <int Parts, class Coefficient>
void filterSamples(Block<Parts>& block, const Coefficient* b, int32_t L, int32_t first, int32_t count) {
    const bool odd = L % 2 != 0;
    const int32_t pairs = odd ? (L - 1) / 2 : L / 2;
    double* values[2] = {block.scratch[0].data(), block.scratch[1].data()};
    double* out[Parts];
    for (int part = 0; part < Parts; ++part) out[part] = block.out[part].data() + first;
    for (int32_t k = 0; k < pairs; ++k) {
        for (int part = 0; part < Parts; ++part) {
            const double* tapK = block.tap(part, k, L) + first;
            const double* tapMirror = block.tap(part, L - 1 - k, L) + first;
            for (int32_t i = 0; i < count; ++i) values[part][i] = tapK[i] - tapMirror[i];
            quantizeSum(values[part], count);
        }
        multiplyAccumulate(block, out, partOf(b[k], 0), partOf(b[k], 1), values[0], values[1], count);
    }
    if (odd) {
        for (int part = 0; part < Parts; ++part) {
            const double* middle = block.tap(part, pairs, L) + first;
            std::copy(middle, middle + count, values[part]);
        }
        multiplyAccumulate(block, out, partOf(b[pairs], 0), partOf(b[pairs], 1), values[0], values[1], count);
    }
}

bool isFinite(const number& value) { return std::isfinite(value.doubleValue()); }
bool isFinite(const ComplexNumber& value) { return isFinite(value.re) && isFinite(value.im); }

// Four samples of each part of a value.
template <int Parts>
struct VectorParts {
    __m256d lanes[Parts];
    __m256d& operator[](int part) { return lanes[part]; }
    const __m256d& operator[](int part) const { return lanes[part]; }
};

// The three active quantizers applied in registers, four samples at a time, every step of a sample
// fused: for calls whose quantizers all offer a lane rule and whose inputs are all finite. Parts is
// 1 for a real state, 2 for a complex one.
template <int Parts>
class Fused {
public:
    // Null unless the call qualifies.
    template <class Coefficient, class State, class Signal>
    static std::unique_ptr<Fused> make(const Coefficient* b, int32_t L, const State* s, const Signal* x, int32_t M) {
        LaneRule multiplicand, product, sum;
        if (!__builtin_cpu_supports("avx2") || !quantizerSlots.multiplicand->laneRule(&multiplicand) ||
            !quantizerSlots.product->laneRule(&product) || !quantizerSlots.sum->laneRule(&sum)) {
            return nullptr;
        }
        // With finite inputs no step ever meets a NaN (a fold of Inf - Inf would): what overflows to
        // Inf on the way is clamped as the quantizers do.
        const auto finite = [](const auto& value) { return isFinite(value); };
        const int32_t read = L / 2 + L % 2;  // the coefficients the filter reads
        if (!std::all_of(b, b + read, finite) || !std::all_of(s + 1, s + L, finite) || !std::all_of(x, x + M, finite)) {
            return nullptr;
        }
        std::unique_ptr<Fused> fused(new Fused(multiplicand, product, sum));
        for (int32_t k = 0; k < read; ++k) {
            fused->real_.push_back(partOf(b[k], 0));
            fused->imag_.push_back(partOf(b[k], 1));
        }
        return fused;
    }
    ~Fused() {
        quantizerSlots.multiplicand->addLaneTally(multiplicand_.tally());
        quantizerSlots.product->addLaneTally(product_.tally());
        quantizerSlots.sum->addLaneTally(sum_.tally());
    }

    // Samples 0 .. count - 1 of a block, count a multiple of four.
    KOV_AVX2 void filterSamples(Block<Parts>& block, int32_t L, int32_t count) {
        // Local copies, so that the compiler may keep them in registers: stores to the outputs
        // could otherwise alias the members.
        Steps steps{multiplicand_, product_, sum_};
        const int32_t pairs = L / 2;
        for (int32_t i = 0; i < count; i += 4) {
            Lanes acc, folded;
            for (int part = 0; part < Parts; ++part) acc[part] = _mm256_loadu_pd(block.out[part].data() + i);
            for (int32_t k = 0; k < pairs; ++k) {
                for (int part = 0; part < Parts; ++part) {
                    const double* taps = block.taps[part].data() + i;
                    folded[part] = steps.sum.apply(_mm256_sub_pd(_mm256_loadu_pd(taps + (L - 1 - k)),
                                                                 _mm256_loadu_pd(taps + k)));
                }
                steps.multiplyAccumulate(acc, real_[k], imag_[k], folded);
            }
            if (L % 2 != 0) {
                for (int part = 0; part < Parts; ++part) {
                    folded[part] = _mm256_loadu_pd(block.taps[part].data() + i + (L - 1 - pairs));
                }
                steps.multiplyAccumulate(acc, real_[pairs], imag_[pairs], folded);
            }
            for (int part = 0; part < Parts; ++part) _mm256_storeu_pd(block.out[part].data() + i, acc[part]);
        }
        multiplicand_ = steps.multiplicand;
        product_ = steps.product;
        sum_ = steps.sum;
    }

private:
    using Lanes = VectorParts<Parts>;

    struct Steps {
        LaneQuantizer multiplicand, product, sum;

        // acc + Qp(k * Qm(v)), then Qs.
        KOV_AVX2 void multiplyAccumulate(VectorParts<1>& acc, double k, double, const VectorParts<1>& v) {
            const __m256d scaled = product.apply(_mm256_mul_pd(_mm256_set1_pd(k), multiplicand.apply(v[0])));
            acc[0] = sum.apply(_mm256_add_pd(acc[0], scaled));
        }
        // The complex product with its eight quantize steps in order, then the accumulation, real
        // part first.
        KOV_AVX2 void multiplyAccumulate(VectorParts<2>& acc, double kr, double ki,
                                         const VectorParts<2>& v) {
            const __m256d re = _mm256_set1_pd(kr), im = _mm256_set1_pd(ki);
            const __m256d vr = multiplicand.apply(v[0]);
            const __m256d vi = multiplicand.apply(v[1]);
            const __m256d t1 = product.apply(_mm256_mul_pd(re, vr));
            const __m256d t2 = product.apply(_mm256_mul_pd(im, vi));
            const __m256d productRe = sum.apply(_mm256_sub_pd(t1, t2));
            const __m256d t3 = product.apply(_mm256_mul_pd(re, vi));
            const __m256d t4 = product.apply(_mm256_mul_pd(im, vr));
            const __m256d productIm = sum.apply(_mm256_add_pd(t3, t4));
            acc[0] = sum.apply(_mm256_add_pd(acc[0], productRe));
            acc[1] = sum.apply(_mm256_add_pd(acc[1], productIm));
        }
    };

    Fused(const LaneRule& multiplicand, const LaneRule& product, const LaneRule& sum)
        : multiplicand_(multiplicand), product_(product), sum_(sum) {}

    std::vector<double> real_, imag_;  // the coefficients read, as (re, im); im is 0 for a real one
    LaneQuantizer multiplicand_, product_, sum_;
};

template <int Parts, class Coefficient>
void filterBlock(Block<Parts>& block, Fused<Parts>* fused, const Coefficient* b, int32_t L, int32_t count) {
    const int32_t inRegisters = fused != nullptr ? count - count % 4 : 0;
    if (inRegisters > 0) fused->filterSamples(block, L, inRegisters);
    if (inRegisters < count) filterSamples(block, b, L, inRegisters, count - inRegisters);
}

}  // namespace

template <class V>
bool canRunBatched(const NumberArray<typename V::state>& y, const NumberArray<typename V::state>& state,
                   const NumberArray<typename V::coefficient>& numerator,
                   const NumberArray<typename V::signal>& x) {
    const Quantizer* active[] = {quantizerSlots.multiplicand, quantizerSlots.product, quantizerSlots.sum};
    return std::all_of(std::begin(active), std::end(active),
                       [](const Quantizer* q) { return q->quantizesBatches(); }) &&
           allDoubleMode(numerator) && allDoubleMode(x) && allDoubleMode(state) && allDoubleMode(y);
}


template <class V>
void filterColumnBatched(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                         const typename V::signal* x, int32_t L, int32_t M) {
    constexpr int parts = partsOf<typename V::state>;
    if (M <= 0) return;
    Block<parts> block(L);
    for (int part = 0; part < parts; ++part) {
        for (int32_t j = 1; j < L; ++j) block.taps[part][static_cast<std::size_t>(L - 1 - j)] = partOf(s[j], part);
    }
    // Hands its counts to the quantizers when it goes, whatever ends the channel.
    const auto fused = Fused<parts>::make(b, L, s, x, M);
    for (int32_t start = 0; start < M; start += blockSize) {
        kovPollStop();
        const int32_t count = std::min(blockSize, M - start);
        for (int part = 0; part < parts; ++part) {
            for (int32_t i = 0; i < count; ++i) {
                block.taps[part][static_cast<std::size_t>(L - 1 + i)] = partOf(x[start + i], part);
                block.out[part][static_cast<std::size_t>(i)] = partOf(y[start + i], part);
            }
        }
        filterBlock(block, fused.get(), b, L, count);
        for (int part = 0; part < parts; ++part) {
            for (int32_t i = 0; i < count; ++i) setPart(y[start + i], part, block.out[part][static_cast<std::size_t>(i)]);
            Buffer& taps = block.taps[part];
            std::copy(taps.begin() + count, taps.begin() + count + (L - 1), taps.begin());
        }
    }
    // The final state: s[0] holds the last sample, s[j] the tap j - 1 samples before it.
    storeInput(s[0], x[M - 1]);
    for (int part = 0; part < parts; ++part) {
        for (int32_t j = 1; j < L; ++j) setPart(s[j], part, block.taps[part][static_cast<std::size_t>(L - 1 - j)]);
    }
}

#define BROVATIL_DEFINE_BATCHED(V)                                                                \
    template bool canRunBatched<V>(const NumberArray<V::state>&, const NumberArray<V::state>&,    \
                                   const NumberArray<V::coefficient>&, const NumberArray<V::signal>&); \
    template void filterColumnBatched<V>(V::state*, V::state*, const V::coefficient*,             \
                                         const V::signal*, int32_t, int32_t);
BROVATIL_DEFINE_BATCHED(CC)
BROVATIL_DEFINE_BATCHED(CR)
BROVATIL_DEFINE_BATCHED(RC)
BROVATIL_DEFINE_BATCHED(RRC)
BROVATIL_DEFINE_BATCHED(RRR)
#undef BROVATIL_DEFINE_BATCHED

}  // namespace brovatil
