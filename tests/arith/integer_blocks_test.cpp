// A block of exact products that the product quantizer forms in its own loop, or that a sum
// floors as it adds them, gives what the products give when they are stored first: every result,
// the quantizer's statistics and the results' bounds, for each loop the quantizer can choose
// (floor in range, codes left as they are, another rule, a grid far below the codes', overflow),
// with either sign of the coefficient; a floored block read twice is counted once; and a step
// that reads such a block before it is quantized reads the products themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "arith/integer_values.hpp"
#include "support/statistics.hpp"

namespace {

using brovatil::IntegerBlock;
using kov::Int128;
using kov::IntegerBounds;

// The two words of an integer, which a failed comparison prints.
std::pair<uint64_t, uint64_t> words(Int128 n) {
    return {static_cast<uint64_t>(static_cast<kov::UInt128>(n) >> 64), static_cast<uint64_t>(n)};
}

struct ProductCase {
    const char* what;
    kov::FixedPointRule product;
    int32_t grid, productGrid;  // E of the results, G of the products
    int valueBits;              // multiplicand codes below 2^valueBits
    Int128 coefficient;         // on the grid G - Fm
    bool floored;               // left to the sum that takes it, floored as it is read
};

constexpr uint32_t precision = 124;
constexpr int32_t count = 100;

struct Blocks {
    std::vector<Int128> scratch = std::vector<Int128>(16 * count);
    brovatil::InIntegerBlocks r;
    explicit Blocks(const ProductCase& c)
        : r(brovatil::IntegerQuantizers{kov::IntegerQuantizer(c.product, precision, c.grid, c.grid),
                                        kov::IntegerQuantizer(c.product, precision, c.grid, c.productGrid),
                                        kov::IntegerQuantizer(c.product, precision, c.grid, c.grid)},
            precision, {120, 120, 120}, scratch.data(), count) {
        r.setCount(count);
    }
};

TEST(IntegerBlocks, ProductsFormedByTheQuantizerEqualProductsStoredFirst) {
    using kov::OverflowMode;
    using kov::RoundMode;
    const auto rule = [](int32_t w, int32_t f, RoundMode round, OverflowMode overflow) {
        return kov::FixedPointRule{w, f, true, round, overflow};
    };
    const ProductCase cases[] = {
        {"floor in range", rule(64, 60, RoundMode::floor, OverflowMode::saturate), 60, 75, 64, 3001, true},
        {"floor in range, results shifted", rule(40, 30, RoundMode::floor, OverflowMode::saturate), 50, 60, 50, 1001, true},
        {"products on their codes", rule(100, 90, RoundMode::floor, OverflowMode::saturate), 90, 90, 80, 3001, false},
        {"round", rule(64, 60, RoundMode::round, OverflowMode::saturate), 60, 75, 64, 3001, false},
        {"far below the codes", rule(40, 20, RoundMode::floor, OverflowMode::saturate), 30, 90, 80, 3001, false},
        {"overflowing", rule(24, 20, RoundMode::floor, OverflowMode::saturate), 20, 40, 60, 3001, false},
    };
    std::mt19937_64 random(9);
    for (const ProductCase& c : cases) {
        for (const Int128 k : {c.coefficient, -c.coefficient}) {
            SCOPED_TRACE(std::string(c.what) + (k < 0 ? ", negative coefficient" : ""));
            std::vector<Int128> codes(count);
            IntegerBounds exact;
            for (Int128& v : codes) {
                const kov::UInt128 magnitude = (static_cast<kov::UInt128>(random()) << 64 | random()) >> (128 - c.valueBits);
                v = kov::withSign(random() % 2 == 0, random() % 8 == 0 ? 0 : magnitude);
                exact.note<false>(v);
            }
            // Stored first: without bounds the products are formed by the step itself.
            Blocks stored(c);
            IntegerBlock unknown{codes.data(), codes.data()};
            IntegerBlock storedProduct = stored.r.product(k, unknown);
            ASSERT_EQ(storedProduct.pending, IntegerBlock::Pending::none);
            stored.r.quantizeProduct(storedProduct);
            const kov::QuantizerStatistics expected = stored.r.quantizers.product.tally();
            const std::vector<Int128> zeros(count);
            // Formed by the quantizer, or floored by the sum of zero and the block (the way the
            // steps accumulate a product), or read twice: the multiplicand's exact bounds show
            // every product exact.
            for (const char* reader : {"sum", "read twice"}) {
                SCOPED_TRACE(reader);
                Blocks formed(c);
                IntegerBlock multiplicand{codes.data(), codes.data(), exact};
                IntegerBlock product = formed.r.product(k, multiplicand);
                ASSERT_EQ(product.pending, IntegerBlock::Pending::product);
                EXPECT_EQ(words(product.bounds.smallest), words(std::min(k * exact.smallest, k * exact.largest)));
                formed.r.quantizeProduct(product);
                EXPECT_EQ(product.pending, c.floored ? IntegerBlock::Pending::flooredProduct : IntegerBlock::Pending::none);
                const IntegerBounds bounds = product.bounds;
                const Int128* results = nullptr;
                if (reader[0] == 's') {
                    IntegerBlock sum = formed.r.copy(zeros.data());
                    formed.r.add(sum, product);
                    results = sum.from;
                } else {
                    results = formed.r.copy(product).from;
                    const IntegerBlock again = formed.r.copy(product);
                    for (int32_t i = 0; i < count; ++i) ASSERT_EQ(words(again.from[i]), words(results[i])) << "value " << i;
                }
                for (int32_t i = 0; i < count; ++i) {
                    ASSERT_EQ(words(results[i]), words(storedProduct.from[i])) << "value " << i;
                }
                EXPECT_TRUE(testing_support::sameStatistics(formed.r.quantizers.product.tally(), expected));
                if (bounds.known()) {
                    const auto [smallest, largest] = std::minmax_element(results, results + count);
                    EXPECT_LE(bounds.smallest, *smallest);
                    EXPECT_GE(bounds.largest, *largest);
                    if (bounds.exact) {
                        EXPECT_EQ(words(bounds.smallest), words(*smallest));
                        EXPECT_EQ(words(bounds.largest), words(*largest));
                    }
                }
            }
            // Read before it is quantized (no step does so): the sum of zero and the block is
            // the products themselves, and the product quantizer has seen nothing.
            Blocks read(c);
            IntegerBlock pending = read.r.product(k, IntegerBlock{codes.data(), codes.data(), exact});
            ASSERT_EQ(pending.pending, IntegerBlock::Pending::product);
            IntegerBlock sum = read.r.copy(zeros.data());
            read.r.add(sum, pending);
            for (int32_t i = 0; i < count; ++i) {
                ASSERT_EQ(words(sum.from[i]), words(k * codes[static_cast<size_t>(i)])) << "value " << i;
            }
            EXPECT_EQ(read.r.quantizers.product.tally().operations, 0U);
        }
    }
}

}  // namespace
