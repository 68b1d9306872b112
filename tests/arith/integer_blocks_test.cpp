// A block of exact products that the product quantizer forms in its own loop gives what the
// products give when they are stored first: every result, the quantizer's statistics and the
// results' bounds, for each loop the quantizer can choose (floor in range, codes left as they are,
// another rule, a grid far below the codes', overflow), with either sign of the coefficient; and
// a step that reads such a block before it is quantized reads the products themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "arith/integer_values.hpp"
#include "support/statistics.hpp"

namespace {

using brovatil::InIntegerBlocks;
using brovatil::IntegerBlock;
using brovatil::IntegerQuantizers;
using kov::Int128;
using kov::IntegerBounds;
using kov::IntegerQuantizer;
using kov::OverflowMode;
using kov::RoundMode;
using kov::UInt128;

std::string text(Int128 n) {
    const UInt128 magnitude = kov::magnitudeOf(n);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s0x%016llx%016llx", n < 0 ? "-" : "",
                  static_cast<unsigned long long>(magnitude >> 64), static_cast<unsigned long long>(magnitude));
    return buffer;
}

struct ProductCase {
    const char* what;
    kov::FixedPointRule product;
    int32_t grid, productGrid;  // E of the results, G of the products
    int valueBits;              // multiplicand codes below 2^valueBits
    Int128 coefficient;         // on the grid G - Fm
};

constexpr uint32_t precision = 124;
constexpr int32_t count = 100;

struct Blocks {
    std::vector<Int128> scratch = std::vector<Int128>(16 * count);
    InIntegerBlocks r;
    explicit Blocks(const ProductCase& c)
        : r(IntegerQuantizers{IntegerQuantizer(c.product, precision, c.grid, c.grid),
                              IntegerQuantizer(c.product, precision, c.grid, c.productGrid),
                              IntegerQuantizer(c.product, precision, c.grid, c.grid)},
            precision, {120, 120, 120}, scratch.data(), count) {
        r.setCount(count);
    }
};

TEST(IntegerBlocks, ProductsFormedByTheQuantizerEqualProductsStoredFirst) {
    const auto rule = [](int32_t w, int32_t f, RoundMode round, OverflowMode overflow) {
        return kov::FixedPointRule{w, f, true, round, overflow};
    };
    const ProductCase cases[] = {
        {"floor in range", rule(64, 60, RoundMode::floor, OverflowMode::saturate), 60, 75, 64, 3001},
        {"floor in range, results shifted", rule(40, 30, RoundMode::floor, OverflowMode::saturate), 50, 60, 50, 1001},
        {"products on their codes", rule(100, 90, RoundMode::floor, OverflowMode::saturate), 90, 90, 80, 3001},
        {"round", rule(64, 60, RoundMode::round, OverflowMode::saturate), 60, 75, 64, 3001},
        {"far below the codes", rule(40, 20, RoundMode::floor, OverflowMode::saturate), 30, 90, 80, 3001},
        {"overflowing", rule(24, 20, RoundMode::floor, OverflowMode::saturate), 20, 40, 60, 3001},
    };
    std::mt19937_64 random(9);
    for (const ProductCase& c : cases) {
        for (const Int128 k : {c.coefficient, -c.coefficient}) {
            SCOPED_TRACE(std::string(c.what) + (k < 0 ? ", negative coefficient" : ""));
            std::vector<Int128> codes(count);
            IntegerBounds exact;
            for (Int128& v : codes) {
                const UInt128 magnitude = (static_cast<UInt128>(random()) << 64 | random()) >> (128 - c.valueBits);
                v = kov::withSign(random() % 2 == 0, random() % 8 == 0 ? 0 : magnitude);
                exact.note<false>(v);
            }
            // Formed by the quantizer: the multiplicand's exact bounds show every product exact.
            Blocks formed(c);
            IntegerBlock multiplicand{codes.data(), codes.data(), exact};
            IntegerBlock product = formed.r.product(k, multiplicand);
            ASSERT_TRUE(product.productOf);
            EXPECT_EQ(text(product.bounds.smallest), text(std::min(k * exact.smallest, k * exact.largest)));
            formed.r.quantizeProduct(product);
            EXPECT_FALSE(product.productOf);
            // Stored first: without bounds the products are formed by the step itself.
            Blocks stored(c);
            IntegerBlock unknown{codes.data(), codes.data()};
            IntegerBlock storedProduct = stored.r.product(k, unknown);
            ASSERT_FALSE(storedProduct.productOf);
            stored.r.quantizeProduct(storedProduct);
            for (int32_t i = 0; i < count; ++i) {
                ASSERT_EQ(text(product.from[i]), text(storedProduct.from[i])) << "value " << i;
            }
            EXPECT_TRUE(testing_support::sameStatistics(formed.r.quantizers.product.tally(),
                                                        stored.r.quantizers.product.tally()));
            if (product.bounds.known()) {
                const auto [smallest, largest] = std::minmax_element(product.from, product.from + count);
                EXPECT_LE(product.bounds.smallest, *smallest);
                EXPECT_GE(product.bounds.largest, *largest);
                if (product.bounds.exact) {
                    EXPECT_EQ(text(product.bounds.smallest), text(*smallest));
                    EXPECT_EQ(text(product.bounds.largest), text(*largest));
                }
            }
            // Read before it is quantized (no step does so): the sum of zero and the block is
            // the products themselves, and the product quantizer has seen nothing.
            Blocks read(c);
            IntegerBlock pending = read.r.product(k, multiplicand);
            ASSERT_TRUE(pending.productOf);
            const std::vector<Int128> zeros(count);
            IntegerBlock sum = read.r.copy(zeros.data());
            read.r.add(sum, pending);
            for (int32_t i = 0; i < count; ++i) {
                ASSERT_EQ(text(sum.from[i]), text(k * codes[static_cast<size_t>(i)])) << "value " << i;
            }
            EXPECT_EQ(read.r.quantizers.product.tally().operations, 0U);
        }
    }
}

}  // namespace
