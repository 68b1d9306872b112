// The bits of doubles as exact values, and a scan of many of them on the processor's vectors: what
// bounding the numbers a filter call makes of a signal needs to know of it.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "host/export.hpp"

namespace kov {

// A double as the exact value significand * 2^low, of `width` significant bits.
struct DoubleBits {
    bool special = false;  // Inf or NaN
    bool nonzero = false;  // finite and nonzero
    int64_t low = 0;
    int64_t width = 0;
};

inline DoubleBits bitsOf(double value) {
    const auto bits = std::bit_cast<uint64_t>(value);
    const auto exponentField = static_cast<int64_t>((bits >> 52) & 0x7ff);
    uint64_t significand = bits & ((uint64_t{1} << 52) - 1);
    DoubleBits parts;
    if (exponentField == 0x7ff) {
        parts.special = true;
        return parts;
    }
    if (exponentField != 0) significand |= uint64_t{1} << 52;  // normal: the hidden bit
    if (significand == 0) return parts;
    // value = significand * 2^(max(exponentField, 1) - 1075)
    const int trailing = std::countr_zero(significand);
    parts.nonzero = true;
    parts.low = std::max<int64_t>(exponentField, 1) - 1075 + trailing;
    parts.width = std::bit_width(significand) - trailing;
    return parts;
}

// What a run of doubles holds: whether any is Inf or NaN, and among the finite nonzero ones (if
// any: a width above 0) the lowest set bit, the most significant bits and the largest magnitude.
struct DoubleScan {
    bool special = false;
    int64_t low = std::numeric_limits<int64_t>::max();
    int64_t width = 0;
    double largest = 0.0;

    void add(double value) {
        const DoubleBits parts = bitsOf(value);
        special = special || parts.special;
        if (!parts.nonzero) return;
        low = std::min(low, parts.low);
        width = std::max(width, parts.width);
        largest = std::max(largest, std::fabs(value));
    }
    void add(const DoubleScan& other) {
        special = special || other.special;
        low = std::min(low, other.low);
        width = std::max(width, other.width);
        largest = std::max(largest, other.largest);
    }
    bool nonzero() const { return width > 0; }
    bool operator==(const DoubleScan&) const = default;
};

// The scan of `values`, whole vectors of them at a time on the best Highway target the processor
// has: the same as adding them one by one.
KOV_HOST_API DoubleScan scanDoubles(std::span<const double> values);

}  // namespace kov
