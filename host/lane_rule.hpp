// The rules a kernel may apply to doubles itself, in vector registers, and what it hands back.
#pragma once

#include <cstdint>

// Fixed point with F >= 0 (scaling by 2^F is then exact), a rounding the processor has and a
// clamping overflow rule (saturate, symmetric), with codes of at most 53 bits; or no change at all.
struct LaneRule {
    enum class Kind : uint8_t { unchanged, clampedFixed };
    enum class Rounding : uint8_t { floor, ceil, towardZero, nearestEven };
    Kind kind = Kind::unchanged;
    Rounding rounding = Rounding::floor;
    double scale = 1.0;    // 2^F, at least 1
    double unscale = 1.0;  // 2^-F
    double low = 0.0;      // the codes produced: low..high, each exact in a double
    double high = 0.0;
};

// What a kernel saw applying a rule, to be added to the quantizer's statistics and counter.
struct LaneTally {
    uint64_t operations = 0;
    uint64_t positiveOverflows = 0;
    uint64_t negativeOverflows = 0;
    uint64_t underflows = 0;
    uint64_t inexact = 0;
    bool seen = false;  // whether min and max hold values
    double min = 0.0;
    double max = 0.0;
};

