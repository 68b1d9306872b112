// Bounds on every value a filter call forms, and the working precision that holds them all exactly.
#include "runtime/exact_precision.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "runtime/double_scan.hpp"

namespace kov {

namespace {

constexpr double noValue = -std::numeric_limits<double>::infinity();

// What is known of a set of values: every finite nonzero value v has |v| <= 2^log2Bound, is a
// multiple of 2^low and has at most `width` significant bits. Zero needs no bits; Inf and NaN
// need none either, but a fixed format turns them into the ends of its range.
struct ValueSet {
    bool finite = false;   // may hold a finite nonzero value
    bool special = false;  // may hold Inf or NaN
    double log2Bound = noValue;
    int64_t low = std::numeric_limits<int64_t>::max();
    int64_t width = 0;

    // |v| < 2^high. The bound is a double logarithm: the margin absorbs its rounding.
    int64_t high() const { return static_cast<int64_t>(std::floor(log2Bound + 1e-6)) + 1; }
    bool operator==(const ValueSet&) const = default;
};

ValueSet unite(const ValueSet& a, const ValueSet& b) {
    ValueSet u;
    u.finite = a.finite || b.finite;
    u.special = a.special || b.special;
    u.log2Bound = std::max(a.log2Bound, b.log2Bound);
    u.low = std::min(a.low, b.low);
    u.width = std::max(a.width, b.width);
    return u;
}

// The bound from the largest magnitude; the lowest set bit and the significant bits from the bits
// of each double.
void addDoubles(ValueSet& set, std::span<const double> values) {
    const DoubleScan scan = scanDoubles(values);
    set.special = set.special || scan.special;
    if (!scan.nonzero()) return;
    set.finite = true;
    set.low = std::min(set.low, scan.low);
    set.width = std::max(set.width, scan.width);
    set.log2Bound = std::max(set.log2Bound, std::log2(scan.largest));
}

// log2(2^a + 2^b), rounded up by the margin of high().
double log2Sum(double a, double b) {
    const double top = std::max(a, b);
    const double bottom = std::min(a, b);
    if (bottom == noValue) return top;
    return top + std::log2(1.0 + std::exp2(bottom - top));
}

// a + b or a - b over every pair of values of the two sets.
ValueSet sumOf(const ValueSet& a, const ValueSet& b) {
    if (!a.finite || !b.finite) {
        ValueSet only = a.finite ? a : b;
        only.special = a.special || b.special;
        return only;
    }
    ValueSet s;
    s.finite = true;
    s.special = a.special || b.special;
    s.log2Bound = log2Sum(a.log2Bound, b.log2Bound);
    s.low = std::min(a.low, b.low);
    s.width = std::max<int64_t>(s.high() - s.low, 1);
    return s;
}

ValueSet productOf(const ValueSet& a, const ValueSet& b) {
    ValueSet p;
    p.special = a.special || b.special;  // Inf * 0 is NaN
    if (!a.finite || !b.finite) return p;
    p.finite = true;
    p.log2Bound = a.log2Bound + b.log2Bound;
    p.low = a.low + b.low;
    // A power of two (one significant bit) only shifts the other factor.
    p.width = a.width == 1 || b.width == 1 ? std::max(a.width, b.width) : a.width + b.width;
    return p;
}

// What a fixed or ufixed format makes of `in`: multiples of 2^-F up to its range, or `in` itself
// where every value of it is already a code of a signed format.
ValueSet quantizedFixed(const QuantizerFormat& format, const ValueSet& in) {
    if (!in.finite && !in.special) return in;
    const int64_t width = format.wordLength;
    const int64_t fraction = format.fractionLength;
    const bool signedCodes = format.mode == QuantizerMode::fixed;
    const double top = static_cast<double>(signedCodes ? width - 1 - fraction : width - fraction);
    if (signedCodes && !in.special && in.high() <= width - 1 - fraction && in.low >= -fraction) return in;
    ValueSet out;
    out.finite = true;
    out.low = -fraction;
    const double grown = log2Sum(in.log2Bound, static_cast<double>(-fraction));  // rounding adds below 2^-F
    out.log2Bound = in.special ? top : std::min(top, grown);
    out.width = std::max<int64_t>(out.high() - out.low, 1);
    return out;
}

// What a floating format with t fraction bits makes of `in`: values of t + 1 significant bits
// down to its smallest subnormal, or `in` itself where every value of it is one of the format's.
ValueSet quantizedFloating(const QuantizerFormat& format, const ValueSet& in) {
    if (!in.finite) return in;
    const int64_t t = format.wordLength - format.exponentLength - 1;
    const int64_t maxExponent = (int64_t{1} << (format.exponentLength - 1)) - 1;
    const int64_t lowest = 1 - maxExponent - t;
    if (!in.special && in.width <= t + 1 && in.low >= lowest && in.high() <= maxExponent + 1) return in;
    ValueSet out;
    out.finite = true;
    out.special = in.special || in.high() > maxExponent;
    // Saturation gives the largest finite value, whose lowest bit is 2^(maxExponent - t).
    out.low = std::max(lowest, std::min(in.low, maxExponent - t));
    const double grown = in.log2Bound + std::log2(1.0 + std::exp2(static_cast<double>(-t)));
    out.log2Bound = std::min(static_cast<double>(maxExponent + 1), std::max(grown, static_cast<double>(lowest)));
    out.width = std::clamp<int64_t>(out.high() - out.low, 1, t + 1);
    return out;
}

ValueSet quantized(const QuantizerFormat& format, const ValueSet& in) {
    switch (format.mode) {
        case QuantizerMode::fixed:
        case QuantizerMode::ufixed: return quantizedFixed(format, in);
        case QuantizerMode::floating:
        case QuantizerMode::single:
        case QuantizerMode::half:
        case QuantizerMode::doublePrecision: return quantizedFloating(format, in);
        case QuantizerMode::none: return in;
    }
    return in;
}

// The widest value seen, and whether every value lies where a double holds it exactly.
struct Widest {
    int64_t bits = 0;
    bool doubleRange = true;

    const ValueSet& operator()(const ValueSet& set) {
        if (set.finite) {
            bits = std::max(bits, set.width);
            doubleRange = doubleRange && set.low >= -1074 && set.high() <= 1024;
        }
        return set;
    }
};

}  // namespace

ExactPrecision exactWorkingPrecision(const FilterOperands& operands, const QuantizerFormat& multiplicand,
                                     const QuantizerFormat& product, const QuantizerFormat& sum,
                                     uint32_t calledPrecision) {
    ExactPrecision result;
    result.bits = calledPrecision;
    const auto L = static_cast<int64_t>(operands.coefficientsReal.size());
    const int64_t pairs = L / 2;
    const bool odd = L % 2 != 0;
    const int64_t taps = pairs + (odd ? 1 : 0);

    // Only b[0] to b[taps - 1] are read, and the state's first row is overwritten before use.
    ValueSet coefficients;
    addDoubles(coefficients, operands.coefficientsReal.first(static_cast<size_t>(taps)));
    if (operands.complexCoefficients && !operands.coefficientsImag.empty()) {
        addDoubles(coefficients, operands.coefficientsImag.first(static_cast<size_t>(taps)));
    }
    ValueSet state;
    addDoubles(state, operands.signalReal);
    if (operands.complexSignal) addDoubles(state, operands.signalImag);
    const auto addStateRows = [&state, L](std::span<const double> part) {
        const auto rows = static_cast<size_t>(L);
        for (size_t start = 0; rows > 0 && start + rows <= part.size(); start += rows) {
            addDoubles(state, part.subspan(start + 1, rows - 1));
        }
    };
    addStateRows(operands.stateReal);
    if (operands.complexState) addStateRows(operands.stateImag);
    const bool complexArithmetic = operands.complexCoefficients || operands.complexSignal || operands.complexState;

    // The kernel's steps in order: fold (sum quantizer), multiplicand, product, for complex
    // operands the combination of partial products (sum quantizer), then the running sum.
    Widest widest;
    widest(coefficients);
    widest(state);
    ValueSet multiplicandIn;
    if (pairs > 0) multiplicandIn = widest(quantized(sum, widest(sumOf(state, state))));
    if (odd) multiplicandIn = unite(multiplicandIn, state);
    const ValueSet factor = widest(quantized(multiplicand, multiplicandIn));
    ValueSet tap = widest(quantized(product, widest(productOf(coefficients, factor))));
    if (complexArithmetic) tap = widest(quantized(sum, widest(sumOf(tap, tap))));
    ValueSet accumulator;
    for (int64_t k = 0; k < taps; ++k) {
        const ValueSet next = widest(quantized(sum, widest(sumOf(accumulator, tap))));
        if (next == accumulator) break;
        accumulator = next;
    }

    result.widestValue = static_cast<uint64_t>(widest.bits);
    if (widest.bits > static_cast<int64_t>(number::maxPrecision)) return result;
    result.exact = true;
    result.bits = std::max<uint32_t>(calledPrecision, static_cast<uint32_t>(widest.bits));
    // Double mode is exact only inside the double exponent range.
    if (result.bits <= number::doublePrecision && !widest.doubleRange) result.bits = number::doublePrecision + 1;
    return result;
}

std::vector<double> boundingValues(std::span<const double> values) {
    // Scanned block by block: the first value reaching each bound lies in the first block that
    // reached it, and only those blocks are read again, one value at a time.
    static constexpr size_t block = 4096;
    static constexpr size_t none = std::numeric_limits<size_t>::max();
    DoubleScan all;
    size_t largestBlock = none, lowestBlock = none, widestBlock = none, specialBlock = none;
    for (size_t start = 0; start < values.size(); start += block) {
        const DoubleScan scan = scanDoubles(values.subspan(start, std::min(block, values.size() - start)));
        if (scan.special && specialBlock == none) specialBlock = start;
        if (scan.nonzero()) {
            if (scan.largest > all.largest) largestBlock = start;
            if (scan.low < all.low) lowestBlock = start;
            if (scan.width > all.width) widestBlock = start;
        }
        all.add(scan);
    }
    const auto firstIn = [values](size_t start, auto reaches) {
        if (start == none) return none;
        for (size_t i = start; i < values.size(); ++i) {
            if (reaches(values[i], bitsOf(values[i]))) return i;
        }
        return none;
    };
    std::array<size_t, 3> chosen{
        firstIn(largestBlock, [&](double v, DoubleBits parts) { return parts.nonzero && std::fabs(v) == all.largest; }),
        firstIn(lowestBlock, [&](double, DoubleBits parts) { return parts.nonzero && parts.low == all.low; }),
        firstIn(widestBlock, [&](double, DoubleBits parts) { return parts.nonzero && parts.width == all.width; })};
    std::sort(chosen.begin(), chosen.end());
    std::vector<double> bounding;
    for (size_t k = 0; k < chosen.size() && chosen[k] != none; ++k) {
        if (k == 0 || chosen[k] != chosen[k - 1]) bounding.push_back(values[chosen[k]]);
    }
    const size_t special = firstIn(specialBlock, [](double, DoubleBits parts) { return parts.special; });
    if (special != none) bounding.push_back(values[special]);
    return bounding;
}

std::shared_ptr<FormatQuantizer> makePrecisionQuantizer(uint32_t bits) {
    auto quantizer = std::make_shared<FormatQuantizer>(defaultQuantizerFormat(QuantizerMode::none));
    quantizer->precision = bits;
    return quantizer;
}

}  // namespace kov
