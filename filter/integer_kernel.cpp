// The kernel on scaled integers: the tap loop over the integer representation of
// arith/integer_values.hpp, a sample at a time, and the plan that decides whether a call fits it.
#include "filter/integer_kernel.hpp"

#include <gmp.h>
#include <mpfr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "arith/integer_values.hpp"
#include "arith/quantizer_slots.hpp"
#include "arith/steps.hpp"
#include "filter/state_steps.hpp"
#include "filter/tap_line.hpp"
#include "filter/tap_loop.hpp"
#include "host/call_control.hpp"
#include "runtime/number_access.hpp"

namespace brovatil {

namespace {

static_assert(GMP_NUMB_BITS == 64 && GMP_NAIL_BITS == 0, "limbs are read as 64-bit words");

// The steps as this file's static target compiles them (integers hold no vectors).
namespace steps = HWY_NAMESPACE;

using kov::UInt128;

// Limits of the plan. Values stay below 2^125 in magnitude, so that a sum of two of them, rounded,
// still fits a signed 128-bit integer; an exact product below 2^255. The grids keep every value the
// quantizers see, and its nearest double, inside the normal double range.
constexpr int64_t widestValue = 125;
constexpr int64_t widestProduct = 254;
constexpr int64_t finestGrid = 800, coarsestGrid = -200;
constexpr int64_t finestCoefficientGrid = 300, coarsestCoefficientGrid = -200;
constexpr int64_t finestProductGrid = 1000;
// Exponents beyond this are far outside the limits above, and safe to compute with.
constexpr int64_t largestExponent = 1 << 20;
// Samples whose taps are held as integers at a time: the memory of a call stays that of its
// numbers. With products in 128 bits, samples filtered side by side: the block's temporaries
// (16 blocks of 16-byte integers, 64 KB) stay in the second-level cache, and the few a tap writes
// (products and multiplicands are mostly left unwritten) in the first; each step's choices are
// made once for 256 samples.
constexpr int32_t samplesPerLine = 4096;
constexpr int32_t samplesSideBySide = 256;

// Parts of the elements: a real number has one, whose imaginary part is a zero.
const number* numberPart(const number& value, int part) { return part == 0 ? &value : nullptr; }
const number* numberPart(const ComplexNumber& value, int part) { return part == 0 ? &value.re : &value.im; }

// The lowest and highest bits of a set of numbers: each nonzero value is a multiple of 2^lowest
// below 2^top in magnitude. Values must be multiple precision of one precision; coefficients,
// which a call builds with the defaults the last call left (double mode, or another precision),
// may have any, and `widest` is the largest.
struct Extent {
    uint32_t precision = 0;  // of the values; 0 for coefficients
    bool fits = true;
    bool any = false;
    int64_t lowest = 0;
    int64_t top = 0;
    uint32_t widest = 0;

    void add(const number* value) {
        if (value == nullptr || !fits) return;
        if (precision != 0 && (!value->isMultiplePrecision() || value->precision() != precision)) {
            fits = false;
            return;
        }
        widest = std::max(widest, value->precision());
        int64_t exponent = 0, significantBits = 0;
        if (value->isMultiplePrecision()) {
            mpfr_srcptr v = kov::mpfrOf(*value);
            if (mpfr_zero_p(v)) return;
            if (!mpfr_number_p(v)) {
                fits = false;
                return;
            }
            exponent = mpfr_get_exp(v);
            significantBits = static_cast<int64_t>(mpfr_min_prec(v));
        } else {
            const double d = value->doubleValue();
            if (d == 0) return;
            if (!std::isfinite(d)) {
                fits = false;
                return;
            }
            int e = 0;
            const auto significand = static_cast<uint64_t>(std::ldexp(std::fabs(std::frexp(d, &e)), 53));
            exponent = e;
            significantBits = 53 - std::countr_zero(significand);
        }
        if (exponent > largestExponent || exponent < -largestExponent) {
            fits = false;
            return;
        }
        const int64_t low = exponent - significantBits;
        lowest = any ? std::min(lowest, low) : low;
        top = any ? std::max(top, exponent) : exponent;
        any = true;
    }
    template <class Element>
    void addAll(const NumberArray<Element>& values) {
        for (int64_t i = 0; i < values.size() && fits; ++i) {
            add(numberPart(values[i], 0));
            add(numberPart(values[i], 1));
        }
    }
};

// A number as n * 2^-grid, its value checked by the plan to be a multiple of 2^-grid below 2^125.
Int128 toInteger(const number* value, int32_t grid) {
    if (value == nullptr) return 0;
    if (!value->isMultiplePrecision()) {
        int e = 0;
        const double fraction = std::frexp(value->doubleValue(), &e);
        const auto significand = static_cast<int64_t>(std::ldexp(fraction, 53));
        const int shift = e - 53 + grid;
        const UInt128 magnitude = kov::magnitudeOf(significand);
        return kov::withSign(significand < 0, shift >= 0 ? magnitude << shift : magnitude >> -shift);
    }
    mpfr_srcptr v = kov::mpfrOf(*value);
    if (mpfr_zero_p(v)) return 0;
    // The significand S of `limbCount` limbs, most significant bit set: v = S * 2^(exponent - 64 limbCount).
    const auto* limbs = static_cast<const mp_limb_t*>(mpfr_custom_get_significand(v));
    const int64_t limbCount = (mpfr_get_prec(v) + 63) / 64;
    const int64_t shift = mpfr_get_exp(v) + grid - 64 * limbCount;
    const auto limb = [&](int64_t i) -> UInt128 { return i < limbCount ? limbs[i] : 0; };
    UInt128 magnitude = 0;
    if (shift >= 0) {
        // S has one limb here, as the value has fewer than 125 bits.
        magnitude = limb(0) << shift;
    } else {
        const int64_t first = -shift / 64;
        const int bits = static_cast<int>(-shift % 64);
        const UInt128 low = limb(first) | limb(first + 1) << 64;
        magnitude = bits == 0 ? low : (low >> bits) | (limb(first + 2) << (128 - bits));
    }
    return kov::withSign(mpfr_signbit(v) != 0, magnitude);
}

// target := n * 2^-grid, exactly: the value has at most the target's precision in bits.
void setInteger(number* target, Int128 n, int32_t grid) {
    const UInt128 magnitude = kov::magnitudeOf(n);
    const mp_limb_t limbs[2] = {static_cast<mp_limb_t>(magnitude), static_cast<mp_limb_t>(magnitude >> 64)};
    const mp_size_t size = limbs[1] != 0 ? 2 : limbs[0] != 0 ? 1 : 0;
    mpz_t z;
    mpz_roinit_n(z, limbs, n < 0 ? -size : size);
    mpfr_set_z_2exp(kov::mpfrOf(*target), z, -grid, MPFR_RNDN);
}

bool fixedPointRule(const Quantizer* quantizer, kov::FixedPointRule* rule) {
    return quantizer->fixedPointRule(rule) && rule->wordLength <= kov::widestIntegerWord &&
           rule->fractionLength >= coarsestGrid && rule->fractionLength <= finestGrid;
}

// Bits of a quantizer's results on the grid: codes up to 2^W (a code rounded up to a power of two
// at the numbers' precision) shifted by E - F.
int64_t resultBits(const kov::FixedPointRule& rule, int64_t grid) { return rule.wordLength + 1 + grid - rule.fractionLength; }

// The state before sample `done` of x, in place: s[0] and s[1] the input before it, s[j] the input j
// samples before it or element j - done of the state before sample 0.
template <class State, class Signal>
void advanceState(State* s, const Signal* x, int32_t L, int32_t done) {
    if (done == 0) return;
    for (int32_t j = L - 1; j >= 1; --j) {
        if (j > done) {
            s[j] = s[j - done];
        } else {
            storeInput(s[j], x[done - j]);
        }
    }
    storeInput(s[0], x[done - 1]);
}

}  // namespace

template <class V>
bool planIntegerFilter(const NumberArray<typename V::state>& y, const NumberArray<typename V::state>& state,
                       const NumberArray<typename V::coefficient>& numerator,
                       const NumberArray<typename V::signal>& x, int32_t L, IntegerPlan* plan) {
    IntegerPlan p;
    if (!fixedPointRule(quantizerSlots.multiplicand, &p.multiplicand) ||
        !fixedPointRule(quantizerSlots.product, &p.product) || !fixedPointRule(quantizerSlots.sum, &p.sum)) {
        return false;
    }
    p.precision = static_cast<uint32_t>(number::getDefaultPrecision());
    // The numbers' arithmetic works at MPFR precision max(p, 2): p = 1 would need a second look.
    if (p.precision < 2) return false;
    Extent values{p.precision};
    values.addAll(x);
    values.addAll(state);
    values.addAll(y);
    Extent coefficients{0};
    for (int32_t k = 0; k < L / 2 + L % 2 && coefficients.fits; ++k) {
        coefficients.add(numberPart(numerator[k], 0));
        coefficients.add(numberPart(numerator[k], 1));
    }
    if (!values.fits || !coefficients.fits) return false;

    int64_t grid = std::max({p.multiplicand.fractionLength, p.product.fractionLength, p.sum.fractionLength});
    if (values.any) grid = std::max(grid, -values.lowest);
    const int64_t coefficientGrid = coefficients.any ? -coefficients.lowest : 0;
    if (grid > finestGrid || grid < coarsestGrid || coefficientGrid > finestCoefficientGrid ||
        coefficientGrid < coarsestCoefficientGrid || grid + coefficientGrid > finestProductGrid) {
        return false;
    }
    // Folds are differences of two inputs; sums add a product to a sum, a complex combination two
    // products; each may gain a bit by rounding up at the precision.
    const int64_t inputBits = values.any ? values.top + grid : 0;
    const int64_t multiplicandBits = resultBits(p.multiplicand, grid);
    const int64_t productBits = resultBits(p.product, grid);
    const int64_t sumBits = resultBits(p.sum, grid);
    const int64_t widest = std::max({inputBits + 2, multiplicandBits, std::max(productBits, sumBits) + 2});
    // One at a time, a product is k 2^K times a multiplicand's result on the grid E.
    const int64_t exactProductBits = (coefficients.any ? coefficients.top + coefficientGrid : 0) + multiplicandBits;
    // In words it is held on the grid G = max(Fm + K, Fp): k Qm(v) = (k 2^(G - Fm)) c 2^-G for
    // the multiplicand's code c = Qm(v) 2^Fm, and both factors are integers (k is a multiple of
    // 2^-K, G - Fm >= K), so the integer product is the product exactly. |c| < 2^(Wm + 1) (Wm
    // bits, or a carry to 2^Wm in rounding at p) and |k| < 2^top put it below
    // 2^(top + G - Fm + Wm + 1). G is no coarser than the product's codes, which its quantizer
    // needs.
    const int64_t multiplicandGrid = p.multiplicand.fractionLength;
    const int64_t productGrid = std::max(multiplicandGrid + coefficientGrid, int64_t{p.product.fractionLength});
    const int64_t wordProductBits = (coefficients.any ? coefficients.top + productGrid - multiplicandGrid : 0) +
                                    resultBits(p.multiplicand, multiplicandGrid);
    p.productsInWords = wordProductBits <= 126 && productGrid - p.product.fractionLength <= 126;
    // A product is rounded at the larger precision of its operands (coefficients wider than p
    // would carry their precision into every sum: left to MPFR); one at a time it keeps at most
    // p + 1 bits, which must fit a signed integer.
    const bool productFits = coefficients.widest <= p.precision &&
                             (p.productsInWords || (exactProductBits <= widestProduct &&
                                                    (exactProductBits <= 126 || p.precision <= 124)));
    if (widest > widestValue || !productFits) return false;
    p.grid = static_cast<int32_t>(grid);
    p.coefficientGrid = static_cast<int32_t>(coefficientGrid);
    p.productGrid = static_cast<int32_t>(productGrid);
    p.foldBits = static_cast<int32_t>(inputBits + 1);
    p.sumBits = static_cast<int32_t>(std::max({inputBits, productBits, sumBits}) + 1);
    p.productBits = static_cast<int32_t>(wordProductBits);
    *plan = p;
    return true;
}

namespace {

bool anyErrorMode(const IntegerPlan& plan) {
    return plan.multiplicand.overflow == kov::OverflowMode::error || plan.product.overflow == kov::OverflowMode::error ||
           plan.sum.overflow == kov::OverflowMode::error;
}

void commitTallies(const IntegerQuantizers& q) {
    quantizerSlots.multiplicand->addTally(q.multiplicand.tally());
    quantizerSlots.product->addTally(q.product.tally());
    quantizerSlots.sum->addTally(q.sum.tally());
}

// The coefficients b[0 .. P-1] and for odd L b[P] on the grid K, part by part.
template <class Coefficient>
struct IntegerCoefficients {
    std::vector<Int128> re, im;
    IntegerCoefficients(const Coefficient* b, int32_t L, int32_t coefficientGrid) {
        for (int32_t k = 0; k < L / 2 + L % 2; ++k) {
            re.push_back(toInteger(numberPart(b[k], 0), coefficientGrid));
            im.push_back(toInteger(numberPart(b[k], 1), coefficientGrid));
        }
    }
};

// The taps of a block of samples as one line per part (see filter/tap_line.hpp): tap j of the
// block's sample i is u[L-1+i-j]; the line of the next block starts with this one's last L-1 taps.
template <class State>
struct IntegerLine {
    static constexpr int parts = partsOf<State>;
    std::vector<Int128> u[parts];
    int32_t L, block;

    IntegerLine(const State* s, int32_t L_, int32_t block_, int32_t grid) : L(L_), block(block_) {
        for (int part = 0; part < parts; ++part) {
            u[part].resize(static_cast<std::size_t>(L - 1 + block));
            for (int32_t j = 1; j < L; ++j) u[part][static_cast<std::size_t>(L - 1 - j)] = toInteger(numberPart(s[j], part), grid);
        }
    }
    // Samples start .. start+count-1 of x into the line; the block before, if any, was full.
    template <class Signal>
    void load(const Signal* x, int32_t start, int32_t count, int32_t grid) {
        for (int part = 0; part < parts; ++part) {
            auto& line = u[part];
            if (start > 0) std::copy(line.begin() + block, line.end(), line.begin());
            for (int32_t i = 0; i < count; ++i) line[static_cast<std::size_t>(L - 1 + i)] = toInteger(numberPart(x[start + i], part), grid);
        }
    }
};

// Products of up to 256 bits, one sample at a time.
template <class V>
int32_t filterWithWideProducts(const IntegerPlan& plan, typename V::state* y, const typename V::coefficient* b,
                               IntegerLine<typename V::state>& line, const typename V::signal* x, int32_t L, int32_t M) {
    using State = typename V::state;
    constexpr int parts = partsOf<State>;
    const int32_t grid = plan.grid;
    const IntegerCoefficients<typename V::coefficient> integers(b, L, plan.coefficientGrid);
    std::vector<IntegerCoefficient> coefficientRe, coefficientIm;
    for (std::size_t k = 0; k < integers.re.size(); ++k) {
        coefficientRe.push_back(IntegerCoefficient::of(integers.re[k]));
        coefficientIm.push_back(IntegerCoefficient::of(integers.im[k]));
    }
    InIntegers r;
    r.multiplicand = kov::IntegerQuantizer(plan.multiplicand, plan.precision, grid, grid);
    r.productQuantizer = kov::IntegerQuantizer(plan.product, plan.precision, grid, grid);
    r.sum = kov::IntegerQuantizer(plan.sum, plan.precision, grid, grid);
    r.setPrecision(plan.precision);
    r.grid = grid;
    r.coefficientGrid = plan.coefficientGrid;
    const bool errorMode = anyErrorMode(plan);
    const auto coefficient = [&](int32_t k) {
        if constexpr (partsOf<typename V::coefficient> == 2) {
            return IntegerPair<IntegerCoefficient>{coefficientRe[static_cast<std::size_t>(k)],
                                                   coefficientIm[static_cast<std::size_t>(k)]};
        } else {
            return coefficientRe[static_cast<std::size_t>(k)];
        }
    };
    int32_t done = 0;
    InIntegers before;
    bool stopped = false;
    for (int32_t start = 0; start < M && !stopped; start += line.block) {
        const int32_t count = std::min(line.block, M - start);
        line.load(x, start, count, grid);
        for (int32_t i = 0; i < count; ++i, ++done) {
            if (done % 64 == 0) kovPollStop();
            const auto tapIndex = [&](int32_t j) { return static_cast<std::size_t>(L - 1 + i - j); };
            const auto tap = [&](int32_t j) {
                if constexpr (parts == 2) {
                    return IntegerPair<IntegerValue>{{line.u[0][tapIndex(j)], 0}, {line.u[1][tapIndex(j)], 0}};
                } else {
                    return IntegerValue{line.u[0][tapIndex(j)], 0};
                }
            };
            if (errorMode) before = r;
            State& out = y[done];
            if constexpr (parts == 2) {
                IntegerPair<IntegerValue> acc{{toInteger(&out.re, grid), 0}, {toInteger(&out.im, grid), 0}};
                steps::accumulateTaps(r, acc, tap, coefficient, L);
                stopped = errorMode && r.stopped();
                if (stopped) break;
                setInteger(&out.re, acc.re.n, grid);
                setInteger(&out.im, acc.im.n, grid);
            } else {
                IntegerValue acc{toInteger(&out, grid), 0};
                steps::accumulateTaps(r, acc, tap, coefficient, L);
                stopped = errorMode && r.stopped();
                if (stopped) break;
                setInteger(&out, acc.n, grid);
            }
        }
    }
    const InIntegers& seen = stopped ? before : r;
    commitTallies({seen.multiplicand, seen.productQuantizer, seen.sum});
    return done;
}

// Products in 128 bits, a block of samples at a time. In error mode a block that overflows is
// undone and left to the one-at-a-time path, which raises the overflow where it comes.
template <class V>
int32_t filterWithWordProducts(const IntegerPlan& plan, typename V::state* y, const typename V::coefficient* b,
                               IntegerLine<typename V::state>& line, const typename V::signal* x, int32_t L, int32_t M) {
    using State = typename V::state;
    constexpr int parts = partsOf<State>;
    const int32_t grid = plan.grid;
    // k 2^(G - Fm): times a multiplicand's code, the product on the grid G.
    const IntegerCoefficients<typename V::coefficient> integers(b, L, plan.productGrid - plan.multiplicand.fractionLength);
    const int32_t block = line.block;
    std::vector<Int128> scratch(static_cast<std::size_t>(16 * block));
    std::vector<Int128> out[parts];
    for (auto& part : out) part.resize(static_cast<std::size_t>(block));
    const IntegerQuantizers quantizers{
        kov::IntegerQuantizer(plan.multiplicand, plan.precision, plan.multiplicand.fractionLength, grid),
        kov::IntegerQuantizer(plan.product, plan.precision, grid, plan.productGrid),
        kov::IntegerQuantizer(plan.sum, plan.precision, grid, grid)};
    InIntegerBlocks r(quantizers, plan.precision, {plan.foldBits, plan.sumBits, plan.productBits}, scratch.data(),
                      block);
    const bool errorMode = anyErrorMode(plan);
    const auto coefficient = [&](int32_t k) {
        const auto index = static_cast<std::size_t>(k);
        if constexpr (partsOf<typename V::coefficient> == 2) {
            return IntegerPair<Int128>{integers.re[index], integers.im[index]};
        } else {
            return integers.re[index];
        }
    };
    const auto tap = [&](int32_t j) {
        const auto first = static_cast<std::ptrdiff_t>(L - 1 - j);
        if constexpr (parts == 2) {
            return IntegerPair<const Int128*>{line.u[0].data() + first, line.u[1].data() + first};
        } else {
            return static_cast<const Int128*>(line.u[0].data() + first);
        }
    };
    int32_t done = 0;
    for (int32_t start = 0; start < M; start += block) {
        kovPollStop();
        const int32_t count = std::min(block, M - start);
        line.load(x, start, count, grid);
        for (int part = 0; part < parts; ++part) {
            for (int32_t i = 0; i < count; ++i) out[part][static_cast<std::size_t>(i)] = toInteger(numberPart(y[start + i], part), grid);
        }
        const IntegerQuantizers before = r.quantizers;
        r.setCount(count);
        if constexpr (parts == 2) {
            IntegerPair<IntegerBlock> acc{{out[0].data(), out[0].data()}, {out[1].data(), out[1].data()}};
            steps::accumulateTaps(r, acc, tap, coefficient, L);
        } else {
            IntegerBlock acc{out[0].data(), out[0].data()};
            steps::accumulateTaps(r, acc, tap, coefficient, L);
        }
        if (errorMode && r.quantizers.stopped()) {
            r.quantizers = before;
            break;
        }
        for (int32_t i = 0; i < count; ++i) {
            if constexpr (parts == 2) {
                setInteger(&y[start + i].re, out[0][static_cast<std::size_t>(i)], grid);
                setInteger(&y[start + i].im, out[1][static_cast<std::size_t>(i)], grid);
            } else {
                setInteger(&y[start + i], out[0][static_cast<std::size_t>(i)], grid);
            }
        }
        done += count;
    }
    commitTallies(r.quantizers);
    return done;
}

}  // namespace

template <class V>
int32_t filterColumnInIntegers(const IntegerPlan& plan, typename V::state* y, typename V::state* s,
                               const typename V::coefficient* b, const typename V::signal* x, int32_t L, int32_t M) {
    kov::useWideMpfrExponentRange();
    IntegerLine<typename V::state> line(s, L, std::min(M, plan.productsInWords ? samplesSideBySide : samplesPerLine),
                                        plan.grid);
    const int32_t done = plan.productsInWords ? filterWithWordProducts<V>(plan, y, b, line, x, L, M)
                                              : filterWithWideProducts<V>(plan, y, b, line, x, L, M);
    advanceState(s, x, L, done);
    return done;
}

#define BROVATIL_DEFINE_INTEGERS(V)                                                               \
    template bool planIntegerFilter<V>(const NumberArray<V::state>&, const NumberArray<V::state>&, \
                                       const NumberArray<V::coefficient>&, const NumberArray<V::signal>&, \
                                       int32_t, IntegerPlan*);                                    \
    template int32_t filterColumnInIntegers<V>(const IntegerPlan&, V::state*, V::state*,          \
                                               const V::coefficient*, const V::signal*, int32_t, int32_t);
BROVATIL_FOR_EACH_VARIANT(BROVATIL_DEFINE_INTEGERS)
#undef BROVATIL_DEFINE_INTEGERS

}  // namespace brovatil
