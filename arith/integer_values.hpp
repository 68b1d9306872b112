// The steps of steps.hpp on multiple-precision values held as scaled integers, for calls whose
// three active quantizers are fixed point: every difference, product and sum exact on integers,
// then rounded to nearest even at the numbers' precision p, as the numbers' own arithmetic rounds
// it, and quantized by the integer rule of runtime/quantize/integer.hpp.
//
// Values are n * 2^-E on the call's grid E; coefficients n * 2^-K on theirs. A product leaves the
// grid until it is quantized: m * 2^(shift - E). The kernel has checked beforehand that no value
// of the call needs more bits than these integers have (see IntegerPlan).
#pragma once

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

struct InIntegers {
    using Value = IntegerValue;
    using Complex = IntegerPair<IntegerValue>;

    kov::IntegerQuantizer multiplicand, productQuantizer, sum;
    uint32_t precision = 0;       // p
    int32_t grid = 0;             // E
    int32_t coefficientGrid = 0;  // K

    static IntegerValue copy(const IntegerValue& a) { return a; }
    // Operands on the grid: the steps only add and subtract quantized values and state taps.
    void subtract(IntegerValue& a, const IntegerValue& b) const { a.n = rounded(a.n - b.n); }
    void add(IntegerValue& a, const IntegerValue& b) const { a.n = rounded(a.n + b.n); }
    // k * v exactly in 256 bits, rounded to p bits (k has at most p): m * 2^s at the grid E + K.
    IntegerValue product(const IntegerCoefficient& k, const IntegerValue& v) const {
        const bool negative = k.negative != (v.n < 0);
        const kov::Rounded rounded = kov::roundToPrecision(kov::multiplyWide(k.magnitude, kov::magnitudeOf(v.n)), precision);
        return {kov::withSign(negative, rounded.kept), rounded.shift - coefficientGrid};
    }
    void quantizeMultiplicand(IntegerValue& v) { v = {multiplicand.applyOnGrid(v.n), 0}; }
    void quantizeProduct(IntegerValue& v) { v = {quantize(productQuantizer, v), 0}; }
    void quantizeSum(IntegerValue& v) { v = {sum.applyOnGrid(v.n), 0}; }
    static Complex complex(const IntegerValue& re, const IntegerValue& im) { return {re, im}; }
    static IntegerPair<IntegerCoefficient> widen(const IntegerCoefficient& k) { return {k, IntegerCoefficient{}}; }

    bool stopped() const { return multiplicand.stopped() || productQuantizer.stopped() || sum.stopped(); }

    // Set once p is: the largest magnitude that p bits hold.
    void setPrecision(uint32_t p) {
        precision = p;
        largestExact = p < 127 ? (kov::UInt128{1} << p) - 1 : ~kov::UInt128{0} >> 1;
    }

private:
    kov::UInt128 largestExact = 0;

    // -largestExact <= n <= largestExact in one comparison (values stay below 2^126).
    Int128 rounded(Int128 n) const {
        return static_cast<kov::UInt128>(n) + largestExact <= 2 * largestExact ? n : kov::roundToPrecision(n, precision);
    }
    Int128 quantize(kov::IntegerQuantizer& quantizer, const IntegerValue& v) const {
        // A product that rounding left on the grid has shift 0 too: either form is exact for it.
        return v.shift == 0 ? quantizer.applyOnGrid(v.n) : quantizer.applyScaled(v.n, v.shift - grid);
    }
};

}  // namespace brovatil
