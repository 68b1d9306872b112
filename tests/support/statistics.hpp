// Comparing what two quantizers saw, field by field, for tests that run the same values two ways.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "runtime/quantizers.hpp"

namespace testing_support {

// Equal bits, signs of zero included; every NaN equals every NaN (a NaN's sign carries no value).
inline bool sameDouble(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Equal sizes and every part of every value with the same bits.
inline bool sameBits(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!sameDouble(a[i].real(), b[i].real()) || !sameDouble(a[i].imag(), b[i].imag())) return false;
    }
    return true;
}

// Every count equal, and min and max with the same bits; says which field differs.
inline ::testing::AssertionResult sameStatistics(const kov::QuantizerStatistics& a, const kov::QuantizerStatistics& b) {
    const struct {
        const char* name;
        uint64_t first, second;
    } counts[] = {{"operations", a.operations, b.operations},
                  {"overflows", a.overflows, b.overflows},
                  {"positive overflows", a.positiveOverflows, b.positiveOverflows},
                  {"negative overflows", a.negativeOverflows, b.negativeOverflows},
                  {"underflows", a.underflows, b.underflows},
                  {"inexact", a.inexact, b.inexact},
                  {"seen", a.seen, b.seen}};
    for (const auto& count : counts) {
        if (count.first != count.second) {
            return ::testing::AssertionFailure() << count.name << ": " << count.first << " vs " << count.second;
        }
    }
    if (!sameDouble(a.min, b.min)) return ::testing::AssertionFailure() << "min: " << a.min << " vs " << b.min;
    if (!sameDouble(a.max, b.max)) return ::testing::AssertionFailure() << "max: " << a.max << " vs " << b.max;
    return ::testing::AssertionSuccess();
}

}  // namespace testing_support
