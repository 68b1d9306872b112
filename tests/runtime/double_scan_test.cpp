// The vector scan of doubles against the same values read one at a time, over runs that mix every
// kind of double (normal, subnormal, zero, Inf, NaN) at lengths that end in part vectors, and the
// bounding values it finds across the blocks of a long run.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "runtime/double_scan.hpp"
#include "runtime/exact_precision.hpp"
#include "support/vector_targets.hpp"

namespace kov {

void PrintTo(const DoubleScan& scan, std::ostream* out) {
    *out << "{special " << scan.special << ", low " << scan.low << ", width "
         << scan.width << ", largest " << scan.largest << "}";
}

}  // namespace kov

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
const double tiniest = std::numeric_limits<double>::denorm_min();

// A double of one of the kinds a signal may hold.
double anyDouble(std::mt19937_64& random) {
    switch (random() % 8) {
        case 0: return 0.0;
        case 1: return (random() % 2 ? -1.0 : 1.0) * tiniest * static_cast<double>(random() % (uint64_t{1} << 52));
        case 2: return random() % 2 ? inf : -nan;
        case 3: return std::ldexp(1.0, static_cast<int>(random() % 2000) - 1000);  // one significant bit
        case 4: return static_cast<double>(static_cast<int64_t>(random() % 65536) - 32768) / 32768.0;
        default: return std::bit_cast<double>((random() & ~(uint64_t{0x7ff} << 52)) | (random() % 0x7ff) << 52);
    }
}

kov::DoubleScan oneByOne(const std::vector<double>& values) {
    kov::DoubleScan scan;
    for (const double value : values) scan.add(value);
    return scan;
}

TEST(DoubleScan, GivesWhatReadingTheValuesOneByOneGives) {
    testing_support::onEveryTarget([] {
        std::mt19937_64 random(20261219);
        for (const size_t length : {0, 1, 3, 4, 7, 8, 9, 64, 1001}) {
            for (int run = 0; run < 200; ++run) {
                std::vector<double> values(length);
                // Runs of one kind too, so that a lane that only ever sees zeros or specials shows.
                const bool oneKind = run % 4 == 0;
                const double only = anyDouble(random);
                for (double& value : values) value = oneKind ? only : anyDouble(random);
                ASSERT_EQ(kov::scanDoubles(values), oneByOne(values)) << "length " << length << ", run " << run;
            }
        }
    });
}

// The first of the largest magnitude, of the lowest set bit and of the widest significand, then
// the first Inf or NaN: each placed in a block of its own, behind values that tie with it.
TEST(BoundingValues, AreTheFirstToReachEachBoundAcrossBlocks) {
    std::vector<double> values(20000, 0.5);
    values[5000] = 0.75;                             // widest so far: 2 bits
    values[9000] = 1.0 + std::ldexp(1.0, -40);        // widest: 41 bits
    values[9001] = -(1.0 + std::ldexp(1.0, -40));     // ties with it, later
    values[12000] = std::ldexp(1.0, -60);             // lowest bit
    values[12500] = -std::ldexp(1.0, -60);
    values[15000] = -8.0;                             // largest magnitude
    values[16000] = 8.0;
    values[17000] = nan;
    values[17001] = inf;
    const std::vector<double> expected{1.0 + std::ldexp(1.0, -40), std::ldexp(1.0, -60), -8.0, nan};
    const std::vector<double> bounding = kov::boundingValues(values);
    ASSERT_EQ(bounding.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_TRUE(std::isnan(expected[k]) ? std::isnan(bounding[k]) : bounding[k] == expected[k]) << k;
    }
}

}  // namespace
