// Comparing what two quantizers have seen, for the fuzz targets' differential checks.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/quantizers.hpp"

namespace fuzzing {

// Equal doubles bit for bit (so +0 and -0 differ); any NaN equals any NaN.
inline bool sameDouble(double a, double b) {
    // A NaN's sign and payload bits can vary, so NaNs are settled here before the bit comparison;
    // one NaN against a number gives false.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Hexadecimal floating point shows a double exactly, so values that differ only in the last bit
// print differently in a failure message.
inline std::string hexText(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%a", value);
    return buffer;
}

// The counter sits on the quantizer itself, outside its statistics, so it is compared separately.
// Min and max go through sameDouble, as == would make a NaN differ from itself and would miss a
// zero of the other sign.
inline bool sameStatistics(const kov::FormatQuantizer& a, const kov::FormatQuantizer& b) {
    const kov::QuantizerStatistics& x = a.statistics();
    const kov::QuantizerStatistics& y = b.statistics();
    return a.counter == b.counter && x.operations == y.operations && x.overflows == y.overflows &&
           x.positiveOverflows == y.positiveOverflows && x.negativeOverflows == y.negativeOverflows &&
           x.underflows == y.underflows && x.inexact == y.inexact && x.seen == y.seen &&
           sameDouble(x.min, y.min) && sameDouble(x.max, y.max);
}

// Until seen is set, min and max print as "none", though sameStatistics compares them even then.
inline std::string statisticsText(const kov::FormatQuantizer& q) {
    const kov::QuantizerStatistics& x = q.statistics();
    return "{counter " + std::to_string(q.counter) + ", operations " + std::to_string(x.operations) +
           ", overflows " + std::to_string(x.overflows) + " (+" + std::to_string(x.positiveOverflows) + " -" +
           std::to_string(x.negativeOverflows) + "), underflows " + std::to_string(x.underflows) + ", inexact " +
           std::to_string(x.inexact) + ", min " + (x.seen ? hexText(x.min) : "none") + ", max " +
           (x.seen ? hexText(x.max) : "none") + "}";
}

}  // namespace fuzzing
