// Fixed-point quantization of multiple-precision values held as scaled 128-bit integers, with the
// rounding to nearest even at the numbers' precision that their arithmetic applies: the same
// results, flags and statistics as the exact path of exact.hpp on the same values.
//
// A value is n * 2^-E for a grid exponent E that the kernel chooses per call (E >= F of every
// format, so that every quantized value lies on the grid), or, for a product not yet quantized,
// m * 2^e. A number of precision p holds at most p significant bits; a result that needs more is
// rounded to nearest even at p bits, before a quantizer sees it and again after (the quantized
// value is stored into a number of the same precision).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "host/quantizer_rule.hpp"
#include "runtime/quantize/scalar.hpp"

namespace kov {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// Widest word length the integer quantizer takes: codes, rounded up to a power of two, stay far
// inside 128 bits.
inline constexpr int32_t widestIntegerWord = 124;

// Stores n as its two words: GCC otherwise builds a product or sum in memory and copies it with
// one 16-byte load, which must wait for the two 8-byte stores before it.
[[gnu::always_inline]] inline void storeInteger(Int128* place, Int128 n) {
    const auto low = static_cast<uint64_t>(n);
    const auto high = static_cast<uint64_t>(static_cast<UInt128>(n) >> 64);
    std::memcpy(reinterpret_cast<char*>(place), &low, sizeof low);
    std::memcpy(reinterpret_cast<char*>(place) + sizeof low, &high, sizeof high);
}

inline int bitWidth(UInt128 magnitude) {
    const auto high = static_cast<uint64_t>(magnitude >> 64);
    return static_cast<int>(high != 0 ? 64 + std::bit_width(high) : std::bit_width(static_cast<uint64_t>(magnitude)));
}

// Without branches: signs of filter values are as random as the values, and a mispredicted branch
// costs more than the arithmetic of a step.
inline UInt128 signMask(bool negative) { return UInt128{0} - static_cast<UInt128>(negative); }
inline UInt128 magnitudeOf(Int128 n) {
    const auto mask = static_cast<UInt128>(n >> 127);
    return (static_cast<UInt128>(n) ^ mask) - mask;
}
inline Int128 withSign(bool negative, UInt128 magnitude) {
    const UInt128 mask = signMask(negative);
    return static_cast<Int128>((magnitude ^ mask) - mask);
}
// The double nearest n * 2^exponent, for results inside the normal double range: the top 63 bits
// of n, with a sticky bit for the rest, convert with the one rounding of a 64-bit conversion.
inline double nearestDouble(Int128 n, int32_t exponent) {
    const bool negative = n < 0;
    UInt128 magnitude = magnitudeOf(n);
    const int width = bitWidth(magnitude);
    int shift = 0;
    if (width > 63) {
        shift = width - 63;
        const bool sticky = (magnitude & ((UInt128{1} << shift) - 1)) != 0;
        magnitude = (magnitude >> shift) | static_cast<UInt128>(sticky);
    }
    const double value = static_cast<double>(static_cast<int64_t>(magnitude)) * powerOfTwo(exponent + shift);
    return std::bit_cast<double>(std::bit_cast<uint64_t>(value) | (static_cast<uint64_t>(negative) << 63));
}

// Fraction of the low bits of a magnitude against their half unit: 0 zero, 1 below half, 2 half,
// 3 above half (the order of Fraction).
inline int fractionIndex(UInt128 rest, UInt128 half) {
    return static_cast<int>(rest != 0) + static_cast<int>(rest >= half) + static_cast<int>(rest > half);
}

// Where the low `shift` bits of a magnitude lie against half of their unit, 1 <= shift <= 127.
inline Fraction lowBits(UInt128 magnitude, int shift) {
    const UInt128 half = UInt128{1} << (shift - 1);
    return static_cast<Fraction>(fractionIndex(magnitude & ((half << 1) - 1), half));
}

// The magnitude rounded to nearest even at `precision` significant bits (at most one bit more,
// for a carry to a power of two).
inline UInt128 roundToPrecision(UInt128 magnitude, uint32_t precision) {
    const int width = bitWidth(magnitude);
    if (width <= static_cast<int>(precision)) return magnitude;
    const int shift = width - static_cast<int>(precision);
    // Most wide values the filter makes have few significant bits: nothing to round.
    if ((magnitude & ((UInt128{1} << shift) - 1)) == 0) return magnitude;
    const Fraction rest = lowBits(magnitude, shift);
    UInt128 kept = magnitude >> shift;
    kept += static_cast<UInt128>((rest == Fraction::aboveHalf) | ((rest == Fraction::half) & ((kept & 1) != 0)));
    return kept << shift;
}
inline Int128 roundToPrecision(Int128 n, uint32_t precision) {
    return withSign(n < 0, roundToPrecision(magnitudeOf(n), precision));
}

// An integer magnitude of up to 256 bits, for exact products of two 128-bit integers.
struct Wide {
    UInt128 high = 0;
    UInt128 low = 0;
};

inline Wide multiplyWide(UInt128 a, UInt128 b) {
    const auto a0 = static_cast<uint64_t>(a), a1 = static_cast<uint64_t>(a >> 64);
    const auto b0 = static_cast<uint64_t>(b), b1 = static_cast<uint64_t>(b >> 64);
    if (a1 == 0) {
        // The common case of a coefficient below 2^64: two partial products.
        const UInt128 p00 = UInt128{a0} * b0, p01 = UInt128{a0} * b1;
        const UInt128 middle = (p00 >> 64) + p01;
        return {middle >> 64, (middle << 64) | static_cast<uint64_t>(p00)};
    }
    const UInt128 p00 = UInt128{a0} * b0, p01 = UInt128{a0} * b1, p10 = UInt128{a1} * b0, p11 = UInt128{a1} * b1;
    const UInt128 middle = (p00 >> 64) + static_cast<uint64_t>(p01) + static_cast<uint64_t>(p10);
    Wide product;
    product.low = (middle << 64) | static_cast<uint64_t>(p00);
    product.high = p11 + (p01 >> 64) + (p10 >> 64) + (middle >> 64);
    return product;
}

// A wide magnitude rounded to nearest even at `precision` significant bits, as kept * 2^shift;
// kept has at most precision + 1 bits, which must be fewer than 128 (or the magnitude itself
// must have fewer than 128 bits).
struct Rounded {
    UInt128 kept;
    int32_t shift;
};
inline Rounded roundToPrecision(const Wide& magnitude, uint32_t precision) {
    const int width = magnitude.high != 0 ? 128 + bitWidth(magnitude.high) : bitWidth(magnitude.low);
    if (width <= static_cast<int>(precision)) return {magnitude.low, 0};
    const int shift = width - static_cast<int>(precision);
    UInt128 kept = 0;
    Fraction rest = Fraction::zero;
    if (shift < 128) {
        kept = (magnitude.low >> shift) | (magnitude.high << (128 - shift));
        rest = lowBits(magnitude.low, shift);
    } else {
        const int highShift = shift - 128;
        kept = highShift == 0 ? magnitude.high : magnitude.high >> highShift;
        // The half unit is bit shift - 1: the top bit of `low` when highShift is 0, else in `high`.
        const Fraction top = highShift == 0 ? ((magnitude.low >> 127) != 0 ? Fraction::half : Fraction::zero)
                                            : lowBits(magnitude.high, highShift);
        const bool lowerBits = highShift == 0 ? (magnitude.low << 1) != 0 : magnitude.low != 0;
        rest = top == Fraction::half ? (lowerBits ? Fraction::aboveHalf : Fraction::half)
               : top == Fraction::zero ? (lowerBits ? Fraction::belowHalf : Fraction::zero)
                                       : top;
    }
    kept += static_cast<UInt128>((rest == Fraction::aboveHalf) | ((rest == Fraction::half) & ((kept & 1) != 0)));
    return {kept, shift};
}

// Bounds of a block of values, when known (smallest <= largest): its smallest and largest
// themselves when `exact`, else only values no value lies outside of; and the or of their bits,
// whose lowest set bit is the lowest of any value (where the maker kept it; else none, and
// nothing follows from it).
struct IntegerBounds {
    Int128 smallest = static_cast<Int128>(~UInt128{0} >> 1);
    Int128 largest = -smallest;
    UInt128 bits = 0;
    bool exact = true;
    bool known() const { return smallest <= largest; }
    template <bool withBits = true>
    [[gnu::always_inline]] void note(Int128 n) {
        smallest = std::min(smallest, n);
        largest = std::max(largest, n);
        if constexpr (withBits) bits |= static_cast<UInt128>(n);
    }
    void add(const IntegerBounds& other) {
        smallest = std::min(smallest, other.smallest);
        largest = std::max(largest, other.largest);
        bits |= other.bits;
    }
};

// Value i of a block: an element of an array, or what a function of the index forms (a block
// of products, quantized as they are formed instead of stored first).
template <class Values>
[[gnu::always_inline]] inline Int128 valueAt(const Values& values, int32_t i) {
    if constexpr (std::is_pointer_v<Values>) {
        return values[i];
    } else {
        return values(i);
    }
}

inline int trailingZeros(UInt128 n) {
    const auto low = static_cast<uint64_t>(n);
    return low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(static_cast<uint64_t>(n >> 64));
}

// The floor rule in range on one value, 1 <= inputShift <= 63, with the results' grid no finer
// than the values' (down = inputShift - gridShift >= 0), counting what it finds: a result is its
// value with the bits below the codes' grid cleared, shifted right by `down` (exactly, as those
// bits are zero); its code is zero when 0 < value < 2^inputShift. Unshifted results (gridShift 0,
// down = inputShift) are the floors themselves, the low bits shifted out.
template <bool shiftResults>
struct FloorInRange {
    uint64_t mask = 0;  // the bits below the codes' grid
    int down = 0;
    uint64_t inexact = 0, underflows = 0;

    [[gnu::always_inline]] Int128 operator()(Int128 n) {
        const auto low = static_cast<uint64_t>(n);
        const auto high = static_cast<uint64_t>(static_cast<UInt128>(n) >> 64);
        const uint64_t kept = low & ~mask;
        inexact += static_cast<uint64_t>((low & mask) != 0);
        underflows += static_cast<uint64_t>(((high | kept) == 0) & (low != 0));
        // high << (64 - down) in two steps, defined for down = 0.
        const uint64_t resultLow = ((shiftResults ? kept : low) >> down) | ((high << 1) << (63 - down));
        const auto resultHigh = static_cast<uint64_t>(static_cast<int64_t>(high) >> down);
        return static_cast<Int128>(static_cast<UInt128>(resultHigh) << 64 | resultLow);
    }
};

// One fixed-point quantizer applied to integers, with what it saw. `stopped` is set at the first
// overflow in error mode; the kernel then undoes the sample (see the kernel's contract).
//
// The code is found from the floor of the signed value and the fraction above it, without taking
// the magnitude apart: the rounding rules, stated on magnitudes, become a table of whether to add
// one to the floor, by fraction, sign and parity of the floor, made once. So are the shift E - F
// of values on the grid and its masks: the step is a few integer operations, with no switch and
// no branch on a value's sign.
class IntegerQuantizer {
public:
    IntegerQuantizer() = default;
    // rule: the format; precision: of the numbers; grid: E of the results (or F, the codes
    // themselves), with 0 <= E - F <= 124 (the plan's bounds keep W + E - F within 125 bits);
    // inputGrid: that of the values applyOnGrid and applyBlock take (E, or for products the grid
    // they are held on), with 0 <= inputGrid - F <= 126.
    IntegerQuantizer(const FixedPointRule& rule, uint32_t precision, int32_t grid, int32_t inputGrid)
        : fraction_(rule.fractionLength), width_(rule.wordLength), precision_(precision), inputGrid_(inputGrid),
          inputShift_(inputGrid - rule.fractionLength), gridShift_(grid - rule.fractionLength),
          overflow_(rule.overflow), round_(rule.round), signed_(rule.isSigned),
          roundResults_(static_cast<uint32_t>(rule.wordLength) > precision) {
        if (rule.isSigned) {
            high_ = (Int128{1} << (width_ - 1)) - 1;
            low_ = rule.overflow == OverflowMode::symmetric ? -high_ : -high_ - 1;
        } else {
            high_ = (Int128{1} << width_) - 1;
            low_ = 0;
        }
        span_ = static_cast<UInt128>(high_ - low_);
        if (inputShift_ > 0) {
            gridHalf_ = UInt128{1} << (inputShift_ - 1);
            gridMask_ = (gridHalf_ << 1) - 1;
        }
        // A negative value x = q + r with floor q <= -1 has the magnitude -q - 1 + (1 - r): its
        // fraction is the complement of r's, its floor's parity the opposite of q's, and rounding
        // the magnitude up leaves x at q.
        constexpr Fraction complement[] = {Fraction::zero, Fraction::aboveHalf, Fraction::half, Fraction::belowHalf};
        for (int f = 0; f < 4; ++f) {
            for (int odd = 0; odd < 2; ++odd) {
                const auto fraction = static_cast<Fraction>(f);
                increment_[f * 4 + odd] = roundsUp(rule.round, false, fraction, odd != 0);
                increment_[f * 4 + 2 + odd] = f != 0 && !roundsUp(rule.round, true, complement[f], odd == 0);
            }
        }
    }

    // The value n * 2^-inputGrid. A new smallest or largest value is rare after the first few:
    // these branches are taken the same way nearly every time.
    [[gnu::always_inline]] Int128 applyOnGrid(Int128 n) {
        ++tally_.operations;
        return inputShift_ == 0 ? onCodeGrid(n) : belowCodeGrid(n);
    }

    // applyOnGrid on values[0 .. count-1] into results (the same or apart), given their smallest
    // and largest in `bounds` if the caller knows them, which it replaces by those of the results
    // where they follow at once (else none); false when it left the results unwritten, every
    // result being its value (the caller then takes the values). The smallest and largest
    // first, then the codes, by a loop chosen once for the block (whether the values lie on the codes' grid, and
    // the codes on the results'), its constants and counts in locals, which the compiler keeps
    // in registers since the stores to the values cannot alias them.
    //
    // `values` is an array or a function of the index that forms each value (see valueAt); the
    // loops take it by value, so that the stores to the results cannot alias what it holds.
    template <class Values>
    bool applyBlock(const Values& values, Int128* results, int32_t count, IntegerBounds& bounds) {
        if (count <= 0) return false;
        // The statistics take the smallest and largest themselves.
        if (!bounds.known() || !bounds.exact) bounds = boundsOf(values, count);
        const IntegerBounds seen = bounds;
        const Int128 smallest = seen.smallest, largest = seen.largest;
        bounds = {};
        noteBlock(seen, count);
        const bool onCodes = inputShift_ == 0;
        const bool inRange = codesInRange(seen);
        const bool shiftResults = gridShift_ != 0;
        if (leftOnItsCodes(seen, inRange)) {
            bounds = seen;
            return false;
        }
        if (onCodes) {
            if (inRange && !roundResults_) {
                // Every code is its value: nothing is rounded, nothing overflows.
                if (!shiftResults) {
                    bounds = seen;
                    return false;
                }
                for (int32_t j = 0; j < count; ++j) {
                    storeInteger(results + j, static_cast<Int128>(static_cast<UInt128>(valueAt(values, j)) << gridShift_));
                }
                bounds = {onGrid(smallest), onGrid(largest), seen.bits << gridShift_, true};
                return true;
            }
            shiftResults ? codesOf<Below::none, true, true, false>(values, results, count)
                         : codesOf<Below::none, false, true, false>(values, results, count);
        } else if (inputShift_ < 64) {
            // Floor, the default rule, needs no fraction but whether there is one.
            const bool floorOnly = round_ == RoundMode::floor;
            if (inRange) {
                // Codes from the floor of the smallest value to one above that of the largest;
                // by floor, which keeps the order, the floors of the two themselves.
                if (!roundResults_) {
                    bounds = {onGrid(smallest >> inputShift_), onGrid((largest >> inputShift_) + !floorOnly), 0, floorOnly};
                }
                if (floorsInRangeFor(inRange)) {
                    shiftResults ? floorsInRange<true>(values, results, count) : floorsInRange<false>(values, results, count);
                } else if (floorOnly) {
                    shiftResults ? codesOf<Below::word, true, false, true>(values, results, count)
                                 : codesOf<Below::word, false, false, true>(values, results, count);
                } else {
                    shiftResults ? codesOf<Below::word, true, false, false>(values, results, count)
                                 : codesOf<Below::word, false, false, false>(values, results, count);
                }
            } else if (floorOnly) {
                shiftResults ? codesOf<Below::word, true, true, true>(values, results, count)
                             : codesOf<Below::word, false, true, true>(values, results, count);
            } else {
                shiftResults ? codesOf<Below::word, true, true, false>(values, results, count)
                             : codesOf<Below::word, false, true, false>(values, results, count);
            }
        } else {
            shiftResults ? codesOf<Below::wide, true, true, false>(values, results, count)
                         : codesOf<Below::wide, false, true, false>(values, results, count);
        }
        return true;
    }

    // Whether applyBlock leaves a block of values that lie on the codes' grid below the values'
    // one, and code in range, as it is: with results on the values' grid and no rounding at p.
    bool leavesBlocksOnItsCodes() const { return inputShift_ > 0 && gridShift_ == inputShift_ && !roundResults_; }

    // For a caller that forms a block's values and takes its results in a loop of its own: when
    // applyBlock would quantize a block of values with these exact bounds by floor in range,
    // notes the block as applyBlock does, replaces the bounds by the results' (exact) and returns
    // true; the caller then applies floorInRange() to each value in turn and gives its counts
    // back by addCounts.
    bool floorsInRangeLater(IntegerBounds& bounds, int32_t count) {
        if (count <= 0 || !bounds.known() || !bounds.exact) return false;
        const bool inRange = codesInRange(bounds);
        if (leftOnItsCodes(bounds, inRange) || !floorsInRangeFor(inRange)) return false;
        noteBlock(bounds, count);
        bounds = {onGrid(bounds.smallest >> inputShift_), onGrid(bounds.largest >> inputShift_), 0, true};
        return true;
    }
    FloorInRange<true> floorInRange() const {
        return {static_cast<uint64_t>(gridMask_), inputShift_ - gridShift_};
    }
    template <bool shiftResults>
    void addCounts(const FloorInRange<shiftResults>& floor) {
        tally_.inexact += floor.inexact;
        tally_.underflows += floor.underflows;
    }

    // The value m * 2^exponent, for -1000 <= exponent - (bits of m) and exponent + 128 <= 1000.
    [[gnu::always_inline]] Int128 applyScaled(Int128 m, int32_t exponent) {
        ++tally_.operations;
        const double seen = m == 0 ? 0.0 : nearestDouble(m, exponent);
        if (seen < minScaled_) [[unlikely]] minScaled_ = seen;
        if (seen > maxScaled_) [[unlikely]] maxScaled_ = seen;
        const int32_t shift = exponent + fraction_;  // value * 2^F = m * 2^shift
        if (shift >= 0) {
            // An integer; beyond 2^126 far outside every range, where wrap needs only its low W
            // bits, which the product modulo 2^128 has.
            const bool far = m != 0 && bitWidth(magnitudeOf(m)) + shift > 126;
            const UInt128 code = shift >= 128 ? 0 : static_cast<UInt128>(m) << shift;
            return finish(static_cast<Int128>(code), 0, m != 0, far, m < 0);
        }
        const int right = -shift;
        // |m| < 2^126 lies below half a unit of 2^right: the floor is 0 or -1.
        if (right >= 127) return finish(m < 0 ? -1 : 0, m == 0 ? 0 : m > 0 ? 1 : 3, m != 0);
        const UInt128 half = UInt128{1} << (right - 1);
        return finish(m >> right, fractionIndex(static_cast<UInt128>(m) & ((half << 1) - 1), half), m != 0);
    }

    bool stopped() const { return stopped_; }

    // What the quantizer saw, to be added to its statistics.
    QuantizerStatistics tally() const {
        QuantizerStatistics result = tally_;
        if (minGrid_ <= maxGrid_) {
            noteInput(result, nearestDouble(minGrid_, -inputGrid_));
            noteInput(result, nearestDouble(maxGrid_, -inputGrid_));
        }
        if (minScaled_ <= maxScaled_) {
            noteInput(result, minScaled_);
            noteInput(result, maxScaled_);
        }
        return result;
    }

private:
    Int128 onGrid(Int128 code) const { return static_cast<Int128>(static_cast<UInt128>(code) << gridShift_); }

    // A block the quantizer takes: its values and their smallest and largest.
    void noteBlock(const IntegerBounds& seen, int32_t count) {
        tally_.operations += static_cast<uint64_t>(count);
        minGrid_ = std::min(minGrid_, seen.smallest);
        maxGrid_ = std::max(maxGrid_, seen.largest);
    }
    // Whether every code of a block lies in range, which its smallest and largest values show:
    // each code is the floor of its value in units of the quantum, or one more (none more on the
    // codes' grid).
    bool codesInRange(const IntegerBounds& seen) const {
        const bool onCodes = inputShift_ == 0;
        return (seen.smallest >> inputShift_) >= low_ && (seen.largest >> inputShift_) + !onCodes <= high_;
    }
    // Values below the codes' grid that all lie on it (their lowest set bit shows it) are their
    // codes shifted: in range and with results on the values' grid, each result is its value,
    // exact, and zero only when its value is.
    bool leftOnItsCodes(const IntegerBounds& seen, bool inRange) const {
        return inRange && leavesBlocksOnItsCodes() && seen.bits != 0 && trailingZeros(seen.bits) >= inputShift_;
    }
    // Whether a block below the codes' grid, not left on its codes, takes floorsInRange.
    bool floorsInRangeFor(bool inRange) const {
        return inRange && inputShift_ > 0 && inputShift_ < 64 && round_ == RoundMode::floor &&
               gridShift_ <= inputShift_ && !roundResults_;
    }

    template <class Values>
    static IntegerBounds boundsOf(Values values, int32_t count) {
        // Two chains of comparisons, even and odd values, which the processor runs side by side.
        IntegerBounds even, odd;
        int32_t i = 0;
        for (; i + 1 < count; i += 2) {
            even.note(valueAt(values, i));
            odd.note(valueAt(values, i + 1));
        }
        if (i < count) even.note(valueAt(values, i));
        even.add(odd);
        return even;
    }

    // How far the input's grid lies below the codes': not at all, by fewer than 64 bits (the
    // fraction then lies in the low word), or by more.
    enum class Below { none, word, wide };

    template <Below below, bool shiftResults, bool mayOverflow, bool floorOnly, class Values>
    void codesOf(Values values, Int128* results, int32_t count) {
        const Int128 low = low_;
        const UInt128 span = span_, mask = gridMask_, half = gridHalf_;
        const int32_t inputShift = inputShift_, gridShift = gridShift_;
        const bool roundResults = roundResults_;
        uint32_t increments = 0;
        for (int i = 0; i < 16; ++i) increments |= static_cast<uint32_t>(increment_[i]) << i;
        uint64_t inexact = 0, underflows = 0;
        for (int32_t i = 0; i < count; ++i) {
            const Int128 n = valueAt(values, i);
            Int128 code = n;
            bool negative = n < 0;
            if constexpr (below != Below::none) {
                Int128 floor = 0;
                int fraction = 0;
                if constexpr (below == Below::word) {
                    // 1 <= inputShift <= 63.
                    const auto lowWord = static_cast<uint64_t>(n);
                    const auto highWord = static_cast<int64_t>(n >> 64);
                    const uint64_t floorLow = (lowWord >> inputShift) | (static_cast<uint64_t>(highWord) << (64 - inputShift));
                    floor = static_cast<Int128>(static_cast<UInt128>(static_cast<uint64_t>(highWord >> inputShift)) << 64 | floorLow);
                    const uint64_t rest = lowWord & static_cast<uint64_t>(mask);
                    const auto halfWord = static_cast<uint64_t>(half);
                    fraction = floorOnly ? static_cast<int>(rest != 0)
                                         : static_cast<int>(rest != 0) + static_cast<int>(rest >= halfWord) +
                                               static_cast<int>(rest > halfWord);
                } else {
                    floor = n >> inputShift;
                    fraction = fractionIndex(static_cast<UInt128>(n) & mask, half);
                }
                negative = floor < 0;
                code = floor;
                if constexpr (!floorOnly) {
                    const int index = fraction * 4 + static_cast<int>(negative) * 2 + static_cast<int>(floor & 1);
                    code += static_cast<Int128>((increments >> index) & 1);
                }
                inexact += static_cast<uint64_t>(fraction != 0);
                if (code == 0 && n != 0) [[unlikely]] ++underflows;
            }
            if (mayOverflow && static_cast<UInt128>(code - low) > span) [[unlikely]] {
                code = overflow(negative, static_cast<UInt128>(code));
            }
            if (roundResults) [[unlikely]] code = roundToPrecision(code, precision_);
            storeInteger(results + i, shiftResults ? static_cast<Int128>(static_cast<UInt128>(code) << gridShift) : code);
        }
        tally_.inexact += inexact;
        tally_.underflows += underflows;
    }

    // The floor rule in range on every value of a block (see FloorInRange).
    template <bool shiftResults, class Values>
    void floorsInRange(Values values, Int128* results, int32_t count) {
        FloorInRange<shiftResults> floor{static_cast<uint64_t>(gridMask_), shiftResults ? inputShift_ - gridShift_ : inputShift_};
        for (int32_t i = 0; i < count; ++i) storeInteger(results + i, floor(valueAt(values, i)));
        addCounts(floor);
    }

    void noteSeen(Int128 n) {
        if (n < minGrid_) [[unlikely]] minGrid_ = n;
        if (n > maxGrid_) [[unlikely]] maxGrid_ = n;
    }
    // A value on the grid of the format's codes: the code itself, exact and nonzero when n is.
    [[gnu::always_inline]] Int128 onCodeGrid(Int128 n) {
        noteSeen(n);
        return finishCode(n, n < 0);
    }
    [[gnu::always_inline]] Int128 belowCodeGrid(Int128 n) {
        noteSeen(n);
        return finish(n >> inputShift_, fractionIndex(static_cast<UInt128>(n) & gridMask_, gridHalf_), n != 0);
    }

    // A value with the floor `floor` in units of the format's quantum and the fraction `fraction`
    // (fractionIndex) above it, or, when `far`, beyond 2^126 in magnitude (floor then its residue
    // modulo 2^128, `negative` its sign): rounded to a code by the format's rule, brought into
    // range by its overflow rule, rounded to the numbers' precision and returned on the grid.
    [[gnu::always_inline]] Int128 finish(Int128 floor, int fraction, bool nonzero, bool far = false,
                                         bool negative = false) {
        const bool below = floor < 0;
        const Int128 code = floor + static_cast<Int128>(increment_[fraction * 4 + static_cast<int>(below) * 2 +
                                                                   static_cast<int>(floor & 1)]);
        tally_.inexact += static_cast<uint64_t>(fraction != 0);
        if (code == 0 && nonzero && !far) [[unlikely]] ++tally_.underflows;
        return finishCode(code, below, far, negative);
    }
    // A rounded code (see finish): into range, to the numbers' precision and onto the grid.
    [[gnu::always_inline]] Int128 finishCode(Int128 code, bool below, bool far = false, bool negative = false) {
        // One comparison for both ends: below low wraps to far above the span.
        if (far || static_cast<UInt128>(code - low_) > span_) [[unlikely]] {
            code = overflow(far ? negative : below, static_cast<UInt128>(code));
        }
        if (roundResults_) [[unlikely]] code = roundToPrecision(code, precision_);
        return static_cast<Int128>(static_cast<UInt128>(code) << gridShift_);
    }

    // `code` modulo 2^128 is all that wrap needs: its low W bits.
    Int128 overflow(bool negative, UInt128 code) {
        ++tally_.overflows;
        ++(negative ? tally_.negativeOverflows : tally_.positiveOverflows);
        switch (overflow_) {
            case OverflowMode::error: stopped_ = true; [[fallthrough]];
            case OverflowMode::saturate:
            case OverflowMode::symmetric:
            case OverflowMode::inf: return negative ? low_ : high_;
            case OverflowMode::zero: return 0;
            case OverflowMode::wrap: break;
        }
        const UInt128 modulus = UInt128{1} << width_;
        const UInt128 residue = code & (modulus - 1);
        return signed_ && residue > static_cast<UInt128>(high_) ? static_cast<Int128>(residue) - static_cast<Int128>(modulus)
                                                                : static_cast<Int128>(residue);
    }

    QuantizerStatistics tally_;
    Int128 low_ = 0, high_ = 0;
    UInt128 span_ = 0;  // high - low
    // Nothing seen yet while min > max.
    Int128 minGrid_ = static_cast<Int128>(~UInt128{0} >> 1), maxGrid_ = -minGrid_;
    UInt128 gridMask_ = 0, gridHalf_ = 0;
    double minScaled_ = std::numeric_limits<double>::infinity(), maxScaled_ = -minScaled_;
    int32_t fraction_ = 0, width_ = 0;
    uint32_t precision_ = 0;
    int32_t inputGrid_ = 0;
    int32_t inputShift_ = 0;  // inputGrid - F
    int32_t gridShift_ = 0;   // E - F
    OverflowMode overflow_ = OverflowMode::saturate;
    RoundMode round_ = RoundMode::floor;
    bool signed_ = true;
    bool roundResults_ = false;  // codes may have more bits than the numbers' precision
    bool increment_[16] = {};    // by fraction, floor < 0, floor odd
    bool stopped_ = false;
};

}  // namespace kov
