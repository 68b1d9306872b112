// The integer quantizer's block loop gives what it gives one value at a time: every result, the
// statistics, and bounds that hold for its results, over the choices it makes once per block
// (values on the codes' grid or below it, results shifted or not, in range or overflowing, floor
// or another rule), with the bounds the caller hands it known exactly, with the values' lowest
// bit, or not at all, and its values in an array or formed one at a time by a function.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "runtime/quantize/integer.hpp"
#include "support/statistics.hpp"

namespace {

using kov::Int128;
using kov::IntegerBounds;
using kov::IntegerQuantizer;
using kov::OverflowMode;
using kov::RoundMode;
using kov::UInt128;

struct BlockCase {
    const char* what;
    kov::FixedPointRule rule;
    uint32_t precision;
    int32_t grid, inputGrid;  // results' and values' grid exponents
    int valueBits;            // magnitudes below 2^valueBits on the values' grid
    bool onCodes;             // values cleared below the codes' grid
    bool smallValues;         // most values below one quantum (underflows)
};

std::string text(Int128 n) {
    const UInt128 magnitude = kov::magnitudeOf(n);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s0x%016llx%016llx", n < 0 ? "-" : "",
                  static_cast<unsigned long long>(magnitude >> 64), static_cast<unsigned long long>(magnitude));
    return buffer;
}

TEST(IntegerQuantizerBlocks, EqualOneValueAtATime) {
    const auto rule = [](int32_t w, int32_t f, RoundMode round, OverflowMode overflow, bool isSigned = true) {
        return kov::FixedPointRule{w, f, isSigned, round, overflow};
    };
    const BlockCase cases[] = {
        // Sums on a grid far below the codes', results on it: floor in range clears bits.
        {"floor, results on the values' grid", rule(28, 20, RoundMode::floor, OverflowMode::saturate), 72, 71, 71, 28 + 51, false, false},
        {"floor, on the codes' grid", rule(28, 20, RoundMode::floor, OverflowMode::saturate), 72, 71, 71, 28 + 51, true, false},
        {"floor, small values", rule(28, 20, RoundMode::floor, OverflowMode::saturate), 72, 71, 71, 52, false, true},
        {"floor, overflowing", rule(28, 20, RoundMode::floor, OverflowMode::wrap), 72, 71, 71, 28 + 51 + 3, false, false},
        {"floor, on the codes' grid, overflowing", rule(28, 20, RoundMode::floor, OverflowMode::saturate), 72, 71, 71, 28 + 51 + 3, true, false},
        // Products on their own grid, results on a coarser one.
        {"floor, results shifted less", rule(24, 20, RoundMode::floor, OverflowMode::saturate), 72, 71, 76, 24 + 56, false, false},
        {"floor, results shifted less, small", rule(24, 20, RoundMode::floor, OverflowMode::saturate, false), 72, 71, 76, 50, false, true},
        {"round, results shifted less", rule(24, 20, RoundMode::round, OverflowMode::symmetric), 72, 71, 76, 24 + 56, false, false},
        {"round, results shifted less, in range", rule(24, 20, RoundMode::round, OverflowMode::saturate), 72, 71, 76, 22 + 56, false, false},
        // Results finer than the values' grid (the shift up is larger than the one down).
        {"floor, results shifted more", rule(24, 20, RoundMode::floor, OverflowMode::saturate), 72, 90, 30, 24 + 10, false, false},
        // Results as codes: the multiplicand.
        {"floor, codes, overflowing", rule(16, 15, RoundMode::floor, OverflowMode::saturate), 72, 15, 71, 16 + 56 + 1, false, false},
        {"convergent, codes, overflowing", rule(16, 15, RoundMode::convergent, OverflowMode::error), 72, 15, 71, 16 + 56 + 1, false, false},
        {"floor, codes, in range", rule(16, 15, RoundMode::floor, OverflowMode::saturate), 72, 15, 71, 16 + 55, false, false},
        // On the codes' grid already, and far below it.
        {"values on the codes", rule(40, 30, RoundMode::nearest, OverflowMode::wrap), 72, 30, 30, 41, false, false},
        {"far below the codes", rule(24, 20, RoundMode::floor, OverflowMode::saturate), 72, 20, 110, 24 + 90, false, false},
        // Codes wider than the precision: rounded at p.
        {"codes rounded at p", rule(80, 70, RoundMode::floor, OverflowMode::saturate), 60, 90, 90, 80 + 20, false, false},
    };
    std::mt19937_64 random(128);
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (int caller = 0; caller < 3; ++caller) {
            const int32_t count = 128 - caller * 17;
            const int32_t inputShift = c.inputGrid - c.rule.fractionLength;
            std::vector<Int128> values(static_cast<size_t>(count)), results(values.size());
            for (Int128& v : values) {
                const int bits = c.smallValues && random() % 4 != 0 ? inputShift : c.valueBits;
                UInt128 magnitude = (static_cast<UInt128>(random()) << 64 | random()) >> (128 - bits);
                if (c.onCodes) magnitude &= ~((UInt128{1} << inputShift) - 1);
                if (random() % 16 == 0) magnitude = 0;
                v = kov::withSign(c.rule.isSigned && random() % 2 == 0, magnitude);
            }
            for (const bool formed : {false, true}) {
                SCOPED_TRACE(formed ? "values formed by a function" : "values in an array");
                IntegerBounds bounds;
                if (caller > 0) {
                    for (const Int128 v : values) caller == 1 ? bounds.note<true>(v) : bounds.note<false>(v);
                }
                IntegerQuantizer block(c.rule, c.precision, c.grid, c.inputGrid);
                IntegerQuantizer one(c.rule, c.precision, c.grid, c.inputGrid);
                // The kernel forms products in the quantizer's loop: values formed by a function of
                // the index must give what the same values in an array give.
                const Int128* const stored = values.data();
                const bool written =
                    formed ? block.applyBlock([stored](int32_t i) { return stored[i]; }, results.data(), count, bounds)
                           : block.applyBlock(stored, results.data(), count, bounds);
                if (!written) results = values;
                for (int32_t i = 0; i < count; ++i) {
                    const Int128 expected = one.applyOnGrid(values[static_cast<size_t>(i)]);
                    ASSERT_EQ(text(results[static_cast<size_t>(i)]), text(expected)) << "value " << i << " " << text(values[static_cast<size_t>(i)]);
                }
                EXPECT_TRUE(testing_support::sameStatistics(block.tally(), one.tally()));
                EXPECT_EQ(block.stopped(), one.stopped());
                if (bounds.known()) {
                    Int128 smallest = results[0], largest = results[0];
                    for (const Int128 r : results) {
                        smallest = std::min(smallest, r);
                        largest = std::max(largest, r);
                    }
                    EXPECT_LE(bounds.smallest, smallest);
                    EXPECT_GE(bounds.largest, largest);
                    if (bounds.exact) {
                        EXPECT_EQ(text(bounds.smallest), text(smallest));
                        EXPECT_EQ(text(bounds.largest), text(largest));
                    }
                    for (const Int128 r : results) {
                        if (bounds.bits != 0 && r != 0) {
                            EXPECT_GE(kov::trailingZeros(static_cast<UInt128>(r)), kov::trailingZeros(bounds.bits));
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
