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

#include "host/quantizer_rule.hpp"
#include "runtime/quantize/scalar.hpp"

namespace kov {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// Widest word length the integer quantizer takes: codes, rounded up to a power of two, stay far
// inside 128 bits.
inline constexpr int32_t widestIntegerWord = 124;

inline int bitWidth(UInt128 magnitude) {
    const auto high = static_cast<uint64_t>(magnitude >> 64);
    return static_cast<int>(high != 0 ? 64 + std::bit_width(high) : std::bit_width(static_cast<uint64_t>(magnitude)));
}

inline UInt128 magnitudeOf(Int128 n) { return n < 0 ? UInt128{0} - static_cast<UInt128>(n) : static_cast<UInt128>(n); }
inline Int128 withSign(bool negative, UInt128 magnitude) {
    return negative ? -static_cast<Int128>(magnitude) : static_cast<Int128>(magnitude);
}

// The double nearest n * 2^exponent, for results inside the normal double range: the top 63 bits
// of n, with a sticky bit for the rest, convert with the one rounding of a 64-bit conversion.
inline double nearestDouble(Int128 n, int32_t exponent) {
    const bool negative = n < 0;
    UInt128 magnitude = negative ? UInt128{0} - static_cast<UInt128>(n) : static_cast<UInt128>(n);
    const int width = bitWidth(magnitude);
    int shift = 0;
    if (width > 63) {
        shift = width - 63;
        const bool sticky = (magnitude & ((UInt128{1} << shift) - 1)) != 0;
        magnitude = (magnitude >> shift) | static_cast<UInt128>(sticky);
    }
    const double value = static_cast<double>(static_cast<int64_t>(magnitude)) * powerOfTwo(exponent + shift);
    return negative ? -value : value;
}

// Where the low `shift` bits of a magnitude lie against half of their unit, 1 <= shift <= 127.
inline Fraction lowBits(UInt128 magnitude, int shift) {
    const UInt128 rest = magnitude & ((UInt128{1} << shift) - 1);
    const UInt128 half = UInt128{1} << (shift - 1);
    return rest == 0 ? Fraction::zero : rest < half ? Fraction::belowHalf : rest == half ? Fraction::half : Fraction::aboveHalf;
}

// The magnitude rounded to nearest even at `precision` significant bits (at most one bit more,
// for a carry to a power of two).
inline UInt128 roundToPrecision(UInt128 magnitude, uint32_t precision) {
    const int width = bitWidth(magnitude);
    if (width <= static_cast<int>(precision)) return magnitude;
    const int shift = width - static_cast<int>(precision);
    const Fraction rest = lowBits(magnitude, shift);
    UInt128 kept = magnitude >> shift;
    if (rest == Fraction::aboveHalf || (rest == Fraction::half && (kept & 1) != 0)) ++kept;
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
    if (rest == Fraction::aboveHalf || (rest == Fraction::half && (kept & 1) != 0)) ++kept;
    return {kept, shift};
}

// One fixed-point quantizer applied to integers, with what it saw. `stopped` is set at the first
// overflow in error mode; the kernel then undoes the sample (see the kernel's contract).
class IntegerQuantizer {
public:
    IntegerQuantizer() = default;
    // rule: the format; precision: of the numbers; grid: E.
    IntegerQuantizer(const FixedPointRule& rule, uint32_t precision, int32_t grid)
        : fraction_(rule.fractionLength), width_(rule.wordLength), precision_(precision), grid_(grid),
          round_(rule.round), overflow_(rule.overflow), signed_(rule.isSigned) {
        if (rule.isSigned) {
            high_ = (Int128{1} << (width_ - 1)) - 1;
            low_ = rule.overflow == OverflowMode::symmetric ? -high_ : -high_ - 1;
        } else {
            high_ = (Int128{1} << width_) - 1;
            low_ = 0;
        }
    }

    // The value n * 2^-E.
    Int128 applyOnGrid(Int128 n) {
        if (n == 0) return noteZero();
        const bool negative = n < 0;
        if (!seenGrid_) {
            seenGrid_ = true;
            minGrid_ = n;
            maxGrid_ = n;
        } else {
            minGrid_ = std::min(minGrid_, n);
            maxGrid_ = std::max(maxGrid_, n);
        }
        return quantizeMagnitude(negative, magnitudeOf(n), fraction_ - grid_);
    }

    // The value m * 2^exponent, for -1000 <= exponent - (bits of m) and exponent + 128 <= 1000.
    Int128 applyScaled(Int128 m, int32_t exponent) {
        if (m == 0) return noteZero();
        const double seen = nearestDouble(m, exponent);
        if (!seenScaled_) {
            seenScaled_ = true;
            minScaled_ = seen;
            maxScaled_ = seen;
        } else {
            minScaled_ = std::min(minScaled_, seen);
            maxScaled_ = std::max(maxScaled_, seen);
        }
        return quantizeMagnitude(m < 0, magnitudeOf(m), exponent + fraction_);
    }

    bool stopped() const { return stopped_; }

    // What the quantizer saw, to be added to its statistics.
    QuantizerStatistics tally() const {
        QuantizerStatistics result = tally_;
        if (seenGrid_) {
            noteInput(result, nearestDouble(minGrid_, -grid_));
            noteInput(result, nearestDouble(maxGrid_, -grid_));
        }
        if (seenScaled_) {
            noteInput(result, minScaled_);
            noteInput(result, maxScaled_);
        }
        return result;
    }

private:
    Int128 noteZero() {
        ++tally_.operations;
        noteInput(tally_, 0.0);
        return 0;
    }

    // The value (-1)^negative * magnitude * 2^shift, times 2^-F, rounded to an integer code by the
    // format's rule, brought into range by its overflow rule, rounded to the numbers' precision and
    // returned on the grid. magnitude >= 1.
    [[gnu::always_inline]] Int128 quantizeMagnitude(bool negative, UInt128 magnitude, int32_t shift) {
        ++tally_.operations;
        unsigned flags = 0;
        UInt128 code = 0;
        bool outside = false;
        if (shift >= 0) {
            // An integer; beyond 2^126 far outside every range, where wrap keeps its low W bits.
            outside = bitWidth(magnitude) + shift > 126;
            code = shift >= 128 ? 0 : magnitude << shift;
        } else {
            const int right = -shift;
            Fraction rest = Fraction::belowHalf;  // the magnitude is below 2^127, so below half of 2^right
            if (right < 128) {
                code = magnitude >> right;
                rest = lowBits(magnitude, right);
            }
            if (rest != Fraction::zero) flags |= inexactFlag;
            if (roundsUp(round_, negative, rest, (code & 1) != 0)) ++code;
            if (code == 0) flags |= underflowFlag;
        }
        Int128 signedCode = withSign(negative, code);
        if (outside || signedCode > high_ || signedCode < low_) {
            flags |= negative ? negativeOverflowFlag : positiveOverflowFlag;
            switch (overflow_) {
                case OverflowMode::error: stopped_ = true; [[fallthrough]];
                case OverflowMode::saturate:
                case OverflowMode::symmetric:
                case OverflowMode::inf: signedCode = negative ? low_ : high_; break;
                case OverflowMode::zero: signedCode = 0; break;
                case OverflowMode::wrap: {
                    const UInt128 modulus = UInt128{1} << width_;
                    UInt128 residue = (negative ? UInt128{0} - code : code) & (modulus - 1);
                    if (outside && shift >= 128) residue = 0;
                    signedCode = signed_ && residue > static_cast<UInt128>(high_)
                                     ? static_cast<Int128>(residue) - static_cast<Int128>(modulus)
                                     : static_cast<Int128>(residue);
                    break;
                }
            }
        }
        noteFlags(tally_, flags);
        return withSign(signedCode < 0, roundToPrecision(magnitudeOf(signedCode), precision_) << (grid_ - fraction_));
    }

    QuantizerStatistics tally_;
    Int128 low_ = 0, high_ = 0;
    Int128 minGrid_ = 0, maxGrid_ = 0;
    double minScaled_ = 0.0, maxScaled_ = 0.0;
    int32_t fraction_ = 0, width_ = 0;
    uint32_t precision_ = 0;
    int32_t grid_ = 0;
    RoundMode round_ = RoundMode::floor;
    OverflowMode overflow_ = OverflowMode::saturate;
    bool signed_ = true;
    bool seenGrid_ = false, seenScaled_ = false;
    bool stopped_ = false;
};

}  // namespace kov
