// The steps of steps.hpp on multiple-precision values held as scaled integers, for calls whose
// three active quantizers are fixed point: every difference, product and sum exact on integers,
// then rounded to nearest even at the numbers' precision p, as the numbers' own arithmetic rounds
// it, and quantized by the integer rule of runtime/quantize/integer.hpp.
//
// Values are n * 2^-E on the call's grid E; coefficients n * 2^-K on theirs. A product leaves the
// grid until it is quantized: m * 2^(shift - E). The kernel has checked beforehand that no value
// of the call needs more bits than these integers have (see IntegerPlan).
#pragma once

#include <algorithm>
#include <cstdint>

#include "runtime/quantize/integer.hpp"

namespace brovatil {

using kov::Int128;

struct IntegerValue {
    Int128 n = 0;
    int32_t shift = 0;  // 0 on the grid
};

// Kept as sign and magnitude, which is what a product needs of it.
struct IntegerCoefficient {
    kov::UInt128 magnitude = 0;
    bool negative = false;
    static IntegerCoefficient of(Int128 n) { return {kov::magnitudeOf(n), n < 0}; }
};

template <class T>
struct IntegerPair {
    T re;
    T im;
};

// Whether |n| < 2^p, which p bits hold exactly, in one comparison: |n| <= largest = 2^p - 1.
// Magnitudes stay below 2^126.
inline bool fitsPrecision(Int128 n, kov::UInt128 largest) {
    return static_cast<kov::UInt128>(n) + largest <= 2 * largest;
}
inline kov::UInt128 largestExact(uint32_t p) {
    return p < 127 ? (kov::UInt128{1} << p) - 1 : ~kov::UInt128{0} >> 1;
}

struct InIntegers {
    using Value = IntegerValue;
    using Complex = IntegerPair<IntegerValue>;

    kov::IntegerQuantizer multiplicand, productQuantizer, sum;
    uint32_t precision = 0;       // p
    int32_t grid = 0;             // E
    int32_t coefficientGrid = 0;  // K

    static IntegerValue copy(const IntegerValue& a) { return a; }
    // Operands on the grid: the steps only add and subtract quantized values and state taps.
    // Inlined always, as the steps are: a sample's values stay in registers across its taps.
    [[gnu::always_inline]] void subtract(IntegerValue& a, const IntegerValue& b) const { a.n = rounded(a.n - b.n); }
    [[gnu::always_inline]] void add(IntegerValue& a, const IntegerValue& b) const { a.n = rounded(a.n + b.n); }
    // k * v exactly in 256 bits, rounded to p bits (k has at most p): m * 2^s at the grid E + K.
    [[gnu::always_inline]] IntegerValue product(const IntegerCoefficient& k, const IntegerValue& v) const {
        const bool negative = k.negative != (v.n < 0);
        const kov::Rounded rounded = kov::roundToPrecision(kov::multiplyWide(k.magnitude, kov::magnitudeOf(v.n)), precision);
        return {kov::withSign(negative, rounded.kept), rounded.shift - coefficientGrid};
    }
    [[gnu::always_inline]] void quantizeMultiplicand(IntegerValue& v) { v = {multiplicand.applyOnGrid(v.n), 0}; }
    [[gnu::always_inline]] void quantizeProduct(IntegerValue& v) { v = {quantize(productQuantizer, v), 0}; }
    [[gnu::always_inline]] void quantizeSum(IntegerValue& v) { v = {sum.applyOnGrid(v.n), 0}; }
    static Complex complex(const IntegerValue& re, const IntegerValue& im) { return {re, im}; }
    static IntegerPair<IntegerCoefficient> widen(const IntegerCoefficient& k) { return {k, IntegerCoefficient{}}; }

    bool stopped() const { return multiplicand.stopped() || productQuantizer.stopped() || sum.stopped(); }

    // Set once p is: the largest magnitude that p bits hold.
    void setPrecision(uint32_t p) {
        precision = p;
        largest = largestExact(p);
    }

private:
    kov::UInt128 largest = 0;

    [[gnu::always_inline]] Int128 rounded(Int128 n) const {
        return fitsPrecision(n, largest) ? n : kov::roundToPrecision(n, precision);
    }
    [[gnu::always_inline]] Int128 quantize(kov::IntegerQuantizer& quantizer, const IntegerValue& v) const {
        // A product that rounding left on the grid has shift 0 too: either form is exact for it.
        return v.shift == 0 ? quantizer.applyOnGrid(v.n) : quantizer.applyScaled(v.n, v.shift - grid);
    }
};

// The three quantizers of the steps, copied whole to undo a block.
struct IntegerQuantizers {
    kov::IntegerQuantizer multiplicand, product, sum;
    bool stopped() const { return multiplicand.stopped() || product.stopped() || sum.stopped(); }
};

// Rounding at p bits of values below 2^bits (in units of their grid): needed only when bits > p,
// and then only for a value of more than p significant bits, which is neither below 2^p nor a
// multiple of 2^(bits - p).
class PrecisionRounding {
public:
    PrecisionRounding(uint32_t p, int32_t bits)
        : precision_(p), largest_(largestExact(p)), needed_(bits > static_cast<int64_t>(p)),
          lowBits_(needed_ ? (kov::UInt128{1} << (bits - static_cast<int32_t>(p))) - 1 : 0) {}
    bool needed() const { return needed_; }
    [[gnu::always_inline]] bool exact(Int128 n) const {
        return fitsPrecision(n, largest_) || (static_cast<kov::UInt128>(n) & lowBits_) == 0;
    }
    Int128 operator()(Int128 n) const { return exact(n) ? n : kov::roundToPrecision(n, precision_); }

private:
    uint32_t precision_;
    kov::UInt128 largest_;
    bool needed_;
    kov::UInt128 lowBits_;
};

// A block of values, or one not made yet: a copy of `from` to be written into `data` by the
// step that next changes it, so that a copy costs no pass of its own; the products
// factor * from[i], every one exact, which the product quantizer forms as it quantizes them; or
// those products floored in range, which the sum or difference that takes them forms as it adds
// them (neither is stored first). The step that makes the values notes their smallest and
// largest, which the quantizer that takes them then needs.
struct IntegerBlock {
    enum class Pending : uint8_t { none, product, flooredProduct };
    Int128* data;
    const Int128* from;
    kov::IntegerBounds bounds{};
    Pending pending = Pending::none;
    Int128 factor = 0;
    kov::FloorInRange<true> floor{};
    // Whether the product quantizer has counted a floored block's inexact results and
    // underflows: a block read twice counts them once.
    mutable bool counted = false;
};

// What a sum or difference of blocks reads of an operand: its stored values, or products floored
// as they are read (counting what the floor finds).
struct StoredValues {
    const Int128* from;
    [[gnu::always_inline]] Int128 operator()(int32_t i) const { return from[i]; }
};
struct FlooredProducts {
    const Int128* from;
    Int128 k;
    kov::FloorInRange<true> floor;
    [[gnu::always_inline]] Int128 operator()(int32_t i) { return floor(k * from[i]); }
};
template <bool difference, class First, class Second>
struct Combined {
    First first;
    Second second;
    [[gnu::always_inline]] Int128 operator()(int32_t i) {
        const Int128 a = first(i);
        const Int128 b = second(i);
        return difference ? a - b : a + b;
    }
};

// The steps on a block of samples at a time, for calls whose exact products fit 126 bits: a value
// is a block of integers n_i on the grid E, but the multiplicand's results are its codes (on the
// grid Fm) and a product is a block of m_i = k c_i on the products' grid G, k the coefficient on
// the grid G - Fm (rounded to p bits there, m_i stays an integer), which the product quantizer
// takes as it is (see IntegerPlan). Each step is one
// loop over the block, its choices (whether sums or products can need rounding at p, whether a
// quantizer's codes lie on its input's grid) made once per block instead of once per value.
class InIntegerBlocks {
public:
    using Value = IntegerBlock;
    using Complex = IntegerPair<IntegerBlock>;

    IntegerQuantizers quantizers;

    // Bounds on the magnitudes of the exact values of the steps, each below 2^bits on its grid.
    struct Bits {
        int32_t folds;     // of two taps, on E
        int32_t sums;      // every other difference or sum, on E
        int32_t products;  // on the products' grid G
    };

    // p: the numbers' precision; scratch: 16 blocks of at least `block` integers.
    InIntegerBlocks(const IntegerQuantizers& q, uint32_t p, Bits bits, Int128* scratch, int32_t block)
        : quantizers(q), precision_(p), none_(p, 0), folds_(p, bits.folds), sums_(p, bits.sums),
          products_(p, bits.products), sumsWithBits_(q.sum.leavesBlocksOnItsCodes()), scratch_(scratch),
          block_(block) {}

    void setCount(int32_t count) { count_ = count; }

    IntegerBlock copy(const Int128* a) { return {fresh(), a}; }
    IntegerBlock copy(const IntegerBlock& a) { return {fresh(), valuesOf(a), a.bounds}; }
    // Folds of taps, the values the multiplicand quantizer and the products take, note their
    // lowest bit; other sums go to the sum quantizer alone, and note it when that quantizer can
    // leave a block on its codes' grid as it is (sums of quantized values nearly always are).
    void subtract(IntegerBlock& a, const Int128* b) const {
        each<true>(folds_, a, [from = a.from, b](int32_t i) { return from[i] - b[i]; });
    }
    void subtract(IntegerBlock& a, const IntegerBlock& b) { combine<true>(a, b); }
    void add(IntegerBlock& a, const IntegerBlock& b) { combine<false>(a, b); }
    // k * v exactly (below 2^126), rounded to p bits (k has at most p): on the grid G. When
    // the block's exact smallest and largest and its lowest bit show that no product has more
    // than p significant bits, the products are left to the product quantizer to form, their
    // smallest and largest those of v times k (a constant factor keeps the order or reverses
    // it); else each is formed here and rounded where it needs it.
    IntegerBlock product(Int128 k, const IntegerBlock& v) {
        const Int128* const from = valuesOf(v);
        IntegerBlock result{fresh(), from};
        if (v.bounds.exact && withinPrecision(k, v.bounds)) {
            result.pending = IntegerBlock::Pending::product;
            result.factor = k;
            const Int128 atSmallest = k * v.bounds.smallest, atLargest = k * v.bounds.largest;
            result.bounds = {std::min(atSmallest, atLargest), std::max(atSmallest, atLargest), 0, true};
            return result;
        }
        each<false>(withinPrecision(k, v.bounds) ? none_ : products_, result, [k, from](int32_t i) { return k * from[i]; });
        return result;
    }
    void quantizeMultiplicand(IntegerBlock& v) { quantize(quantizers.multiplicand, v); }
    // A block of products left to the quantizer is formed in its loop: the products are stored
    // only when the quantizer leaves them as they are. When it would floor them in range, the
    // sum or difference that takes them floors them instead, as it forms them.
    void quantizeProduct(IntegerBlock& v) {
        if (v.pending != IntegerBlock::Pending::product) {
            quantize(quantizers.product, v);
            return;
        }
        if (quantizers.product.floorsInRangeLater(v.bounds, count_)) {
            v.pending = IntegerBlock::Pending::flooredProduct;
            v.floor = quantizers.product.floorInRange();
            v.counted = false;
            return;
        }
        const auto products = [k = v.factor, from = v.from](int32_t i) { return k * from[i]; };
        if (!quantizers.product.applyBlock(products, v.data, count_, v.bounds)) storeProducts(v);
        v.from = v.data;
        v.pending = IntegerBlock::Pending::none;
    }
    void quantizeSum(IntegerBlock& v) { quantize(quantizers.sum, v); }
    static Complex complex(const IntegerBlock& re, const IntegerBlock& im) { return {re, im}; }
    static IntegerPair<Int128> widen(Int128 k) { return {k, 0}; }

private:
    static kov::UInt128 largestMagnitude(const kov::IntegerBounds& bounds) {
        return std::max(kov::magnitudeOf(bounds.smallest), kov::magnitudeOf(bounds.largest));
    }
    // Whether every product of k and a value of the block has at most p significant bits.
    bool withinPrecision(Int128 k, const kov::IntegerBounds& bounds) const {
        if (!bounds.known()) return false;
        const kov::UInt128 largest = largestMagnitude(bounds);
        if (k == 0 || largest == 0) return true;
        const int top = kov::bitWidth(kov::magnitudeOf(k)) + kov::bitWidth(largest);  // every |k v| < 2^top
        const int lowest = kov::trailingZeros(static_cast<kov::UInt128>(k)) +
                           (bounds.bits != 0 ? kov::trailingZeros(bounds.bits) : 0);
        return top - lowest <= static_cast<int>(precision_);
    }
    // The rounding of a + b or a - b: none when their bounds show every result below 2^p.
    const PrecisionRounding& sumRounding(const IntegerBlock& a, const IntegerBlock& b) const {
        const bool small = a.bounds.known() && b.bounds.known() &&
                           largestMagnitude(a.bounds) + largestMagnitude(b.bounds) <= largestExact(precision_);
        return small ? none_ : sums_;
    }
    // A block the quantizer leaves as it is stays unwritten (or a pending copy).
    void quantize(kov::IntegerQuantizer& quantizer, IntegerBlock& v) {
        v.from = valuesOf(v);
        v.pending = IntegerBlock::Pending::none;
        if (quantizer.applyBlock(v.from, v.data, count_, v.bounds)) v.from = v.data;
    }
    // The products of a block left to the product quantizer, into its data.
    void storeProducts(const IntegerBlock& v) const {
        Int128* const data = v.data;
        const Int128* const from = v.from;
        const Int128 k = v.factor;
        const int32_t count = count_;
        for (int32_t i = 0; i < count; ++i) kov::storeInteger(data + i, k * from[i]);
    }
    // The values of a block, for a step that reads them: products left to a quantizer or to a sum
    // are stored first (the steps quantize every product and then add it, so this is only a
    // safeguard for other orders).
    const Int128* valuesOf(const IntegerBlock& v) {
        if (v.pending == IntegerBlock::Pending::product) {
            storeProducts(v);
            return v.data;
        }
        if (v.pending == IntegerBlock::Pending::flooredProduct) {
            FlooredProducts floored = flooredOf(v);
            Int128* const data = v.data;
            const int32_t count = count_;
            for (int32_t i = 0; i < count; ++i) kov::storeInteger(data + i, floored(i));
            countFloors(floored, v);
            return v.data;
        }
        return v.from;
    }
    static FlooredProducts flooredOf(const IntegerBlock& v) { return {v.from, v.factor, v.floor}; }
    void countFloors(const StoredValues&, const IntegerBlock&) {}
    void countFloors(const FlooredProducts& floored, const IntegerBlock& v) {
        if (!v.counted) quantizers.product.addCounts(floored.floor);
        v.counted = true;
    }
    // a += b or a -= b, floored products formed as they are read.
    template <bool difference>
    void combine(IntegerBlock& a, const IntegerBlock& b) {
        using Pending = IntegerBlock::Pending;
        const bool firstFloored = a.pending == Pending::flooredProduct;
        if (b.pending == Pending::flooredProduct) {
            firstFloored ? combineWith<difference>(a, b, flooredOf(a), flooredOf(b))
                         : combineWith<difference>(a, b, StoredValues{valuesOf(a)}, flooredOf(b));
        } else {
            const StoredValues second{valuesOf(b)};
            firstFloored ? combineWith<difference>(a, b, flooredOf(a), second)
                         : combineWith<difference>(a, b, StoredValues{valuesOf(a)}, second);
        }
    }
    template <bool difference, class First, class Second>
    void combineWith(IntegerBlock& a, const IntegerBlock& b, const First& first, const Second& second) {
        const IntegerBlock before = a;
        const PrecisionRounding& rounding = sumRounding(a, b);
        Combined<difference, First, Second> values{first, second};
        values = sumsWithBits_ ? each<true>(rounding, a, values) : each<false>(rounding, a, values);
        countFloors(values.first, before);
        countFloors(values.second, b);
    }
    // v.data[i] = exact(i) for the block, rounded to p bits where it may need it: the rare values
    // to round are found in the loop and rounded after it, which keeps a call out of the loop.
    // Stores to the block may alias any member: the loop works on locals.
    // The function forming the values is taken and given back by value (with what it counted).
    template <bool withBits, class Exact>
    [[gnu::always_inline]] Exact each(const PrecisionRounding& roundingAtP, IntegerBlock& v, Exact exact) const {
        Int128* const data = v.data;
        const int32_t count = count_;
        const PrecisionRounding rounding = roundingAtP;
        kov::IntegerBounds bounds;
        if (rounding.needed()) {
            bool inexact = false;
            for (int32_t i = 0; i < count; ++i) {
                const Int128 n = exact(i);
                kov::storeInteger(data + i, n);
                bounds.note<withBits>(n);
                inexact |= !rounding.exact(n);
            }
            if (inexact) [[unlikely]] {
                bounds = {};
                for (int32_t i = 0; i < count; ++i) data[i] = rounding(data[i]);
            }
        } else {
            for (int32_t i = 0; i < count; ++i) {
                const Int128 n = exact(i);
                kov::storeInteger(data + i, n);
                bounds.note<withBits>(n);
            }
        }
        v.from = data;
        v.bounds = bounds;
        v.pending = IntegerBlock::Pending::none;
        v.counted = false;
        return exact;
    }
    // The temporaries in turn: a tap makes at most eight, so a block is reused only after the tap
    // that took it is done.
    Int128* fresh() {
        Int128* block = scratch_ + static_cast<std::ptrdiff_t>(next_) * block_;
        next_ = (next_ + 1) % 16;
        return block;
    }

    uint32_t precision_;
    PrecisionRounding none_, folds_, sums_, products_;
    bool sumsWithBits_;
    Int128* scratch_;
    int32_t block_;
    int32_t next_ = 0;
    int32_t count_ = 0;
};

}  // namespace brovatil
