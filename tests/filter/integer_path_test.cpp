// The integer path of multiple-precision calls gives exactly what MPFR one value at a time gives:
// every bit of Y and ZF at the numbers' precision, the statistics of every quantizer, and in error
// mode the same message where the same statistics stand; it is taken where it applies, rounding at
// a working precision below the exact one included, and left where a value does not fit. Both of
// its representations are reached: blocks of samples with products in 128 bits, and one sample at
// a time with products of up to 256 bits.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "arith/quantizer_slots.hpp"
#include "filter/integer_kernel.hpp"
#include "filter/kernel.hpp"
#include "runtime/array.hpp"
#include "runtime/number_access.hpp"
#include "support/kernel_paths.hpp"
#include "support/reference_filter.hpp"
#include "support/statistics.hpp"

namespace {

using brovatil::ComplexNumber;
using brovatil::KernelPath;
using testing_support::Complex;

struct Case {
    std::array<std::string, 3> formats;  // multiplicand, product, sum
    uint32_t precision = 0;              // the working precision
    // The numerator's, when not the working precision: a call builds it with the defaults the
    // last call left (53: double mode).
    uint32_t coefficientPrecision = 0;
    int32_t L = 0, M = 0, N = 1;
    std::vector<Complex> b, x, zi;
    std::string describe() const {
        return formats[0] + " " + formats[1] + " " + formats[2] + " p=" + std::to_string(precision) +
               " L=" + std::to_string(L) + " M=" + std::to_string(M) + " N=" + std::to_string(N);
    }
};

// Which representation the integer path's plan chose.
enum class Products { none, inWords, wide };
const char* productsName(Products products) {
    return products == Products::inWords ? "in words" : products == Products::wide ? "wide" : "none";
}

struct Outcome {
    KernelPath path = KernelPath::none;
    Products products = Products::none;
    std::string error;
    std::vector<std::string> y, zf;  // every number exactly, with its precision
    std::vector<kov::QuantizerStatistics> statistics;
    std::vector<int32_t> counters;
};

std::string exactText(const number& value) {
    if (!value.isMultiplePrecision()) return "double " + std::to_string(value.doubleValue());
    char* text = nullptr;
    mpfr_asprintf(&text, "%Ra/%u", kov::mpfrOf(value), value.precision());
    std::string result(text);
    mpfr_free_str(text);
    return result;
}
void appendText(std::vector<std::string>& out, const number& value) { out.push_back(exactText(value)); }
void appendText(std::vector<std::string>& out, const ComplexNumber& value) {
    out.push_back(exactText(value.re));
    out.push_back(exactText(value.im));
}
void setValue(number& target, const Complex& value) { target = value.real(); }
void setValue(ComplexNumber& target, const Complex& value) {
    target.re = value.real();
    target.im = value.imag();
}

// One call of runFilter at the case's working precision, with our quantizers or (withoutRules)
// the same quantizers behind OneValueAtATime.
template <class V>
Outcome runCase(const Case& c, bool withoutRules) {
    std::vector<std::shared_ptr<kov::FormatQuantizer>> ours;
    std::vector<std::shared_ptr<Quantizer>> active;
    for (const std::string& text : c.formats) {
        ours.push_back(kov::makeQuantizer(text));
        active.push_back(withoutRules ? std::make_shared<testing_support::OneValueAtATime>(ours.back()) : std::shared_ptr<Quantizer>(ours.back()));
    }
    const auto none = kov::makeQuantizer("none");
    brovatil::quantizerSlots = {{none.get(), none.get(), none.get()}, active[0].get(), active[1].get(), active[2].get()};
    const unsigned long savedPrecision = number::getDefaultPrecision();
    const bool savedForce = number::getDefaultForceMultiplePrecision();
    number::setDefaultPrecision(c.coefficientPrecision != 0 ? c.coefficientPrecision : c.precision, false);
    Outcome outcome;
    {
        brovatil::NumberArray<typename V::coefficient> b(c.L);
        number::setDefaultPrecision(c.precision, false);
        brovatil::NumberArray<typename V::signal> x(static_cast<int64_t>(c.M) * c.N);
        brovatil::NumberArray<typename V::state> zi(static_cast<int64_t>(c.L) * c.N);
        brovatil::NumberArray<typename V::state> y(static_cast<int64_t>(c.M) * c.N);
        for (int64_t i = 0; i < b.size(); ++i) setValue(b[i], c.b[static_cast<size_t>(i)]);
        for (int64_t i = 0; i < x.size(); ++i) setValue(x[i], c.x[static_cast<size_t>(i)]);
        for (int64_t i = 0; i < zi.size(); ++i) setValue(zi[i], c.zi[static_cast<size_t>(i)]);
        brovatil::IntegerPlan plan;
        if (!withoutRules && brovatil::planIntegerFilter<V>(y, zi, b, x, c.L, &plan)) {
            outcome.products = plan.productsInWords ? Products::inWords : Products::wide;
        }
        HostArray* zf = nullptr;
        try {
            const brovatil::FilterShape shape{c.L, c.M, c.L, c.N, false};
            outcome.path = brovatil::runFilter<V>(y, zi, b, x, shape, brovatil::FilterPlaces{&zf, nullptr});
            const kov::Array zfOwner(zf);
            for (int64_t i = 0; i < y.size(); ++i) appendText(outcome.y, y[i]);
            for (int64_t i = 0; i < zi.size(); ++i) appendText(outcome.zf, zi[i]);
        } catch (const std::exception& error) {
            outcome.error = error.what();
        }
    }
    number::setDefaultPrecision(savedPrecision, savedForce);
    brovatil::quantizerSlots = {};
    for (const auto& q : ours) {
        outcome.statistics.push_back(q->statistics());
        outcome.counters.push_back(q->counter);
    }
    return outcome;
}

// Runs the case both ways; the integer path must be taken (when the call ends without an error)
// exactly when `integers`, with products as `products` says unless that is none; returns the
// representation taken, and the call's error into `error` when given.
template <class V>
Products expectSameBothWays(const Case& c, bool integers, Products products = Products::none,
                            std::string* error = nullptr) {
    SCOPED_TRACE(c.describe());
    const Outcome reference = runCase<V>(c, true);
    const Outcome got = runCase<V>(c, false);
    if (integers && products != Products::none) {
        EXPECT_EQ(got.products, products) << productsName(got.products);
    }
    if (reference.error.empty()) {
        EXPECT_EQ(reference.path, KernelPath::oneAtATime);
    }
    if (got.error.empty()) {
        EXPECT_EQ(got.path, integers ? KernelPath::integers : KernelPath::multiplePrecision)
            << testing_support::pathName(got.path);
    }
    EXPECT_EQ(got.error, reference.error);
    EXPECT_EQ(got.y, reference.y);
    EXPECT_EQ(got.zf, reference.zf);
    for (size_t q = 0; q < 3; ++q) {
        EXPECT_TRUE(testing_support::sameStatistics(got.statistics[q], reference.statistics[q])) << c.formats[q];
    }
    EXPECT_EQ(got.counters, reference.counters);
    if (error != nullptr) *error = reference.error;
    return got.products;
}

const char* const roundNames[] = {"floor", "ceil", "fix", "away", "round", "nearest", "halfdown",
                                  "halfzero", "convergent", "halfodd"};
const char* const overflowNames[] = {"saturate", "wrap", "symmetric", "zero", "wrap", "saturate", "error"};

// A double of 53 random significant bits with its top bit at 2^top.
double randomDouble(std::mt19937_64& random, int top) {
    const auto significand = static_cast<double>((random() >> 11) | (uint64_t{1} << 52));
    const double value = std::ldexp(significand, top - 52);
    return random() % 2 == 0 ? value : -value;
}

template <class V>
constexpr bool isComplex = std::is_same_v<V, ComplexNumber>;

template <class V>
class IntegerPath : public ::testing::Test {};
using Variants = ::testing::Types<brovatil::CC, brovatil::CR, brovatil::RC, brovatil::RRC, brovatil::RRR>;
TYPED_TEST_SUITE(IntegerPath, Variants);

// Wide fixed formats with every rounding and overflow rule, at three kinds of working precision:
// the formats' own (the entry point's rounding of folds, products and sums), a wider one below 125
// bits, and 200 bits, above every value (the everyday forms' exact precision), with coefficients
// of 16 significant bits so that the exact products fit the kernel's integers.
TYPED_TEST(IntegerPath, EqualsMpfrOneValueAtATime) {
    using V = TypeParam;
    std::mt19937_64 random(11);
    const auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    int taken[3] = {};
    for (int trial = 0; trial < 48; ++trial) {
        Case c;
        uint32_t widest = 0;
        const int kind = trial % 4;
        // In the fourth kind one word length serves all three formats, so that sums which leave
        // the sum format's range need more bits than the working precision has.
        const int sharedWord = uniform(54, 96);
        for (std::string& format : c.formats) {
            const int word = kind == 3 ? sharedWord : uniform(54, 96);
            const int integerBits = uniform(1, 10);
            widest = std::max(widest, static_cast<uint32_t>(word));
            format = std::string(uniform(0, 3) == 0 ? "ufixed:" : "fixed:") + std::to_string(word) + ":" +
                     std::to_string(word - integerBits) + ":" + roundNames[uniform(0, 9)] + ":" +
                     overflowNames[uniform(0, 6)];
        }
        c.precision = kind == 0 || kind == 3 ? widest : kind == 1 ? std::max(widest, static_cast<uint32_t>(uniform(54, 124))) : 200;
        // Some calls with a double-mode numerator, as in the first call of a process.
        if (trial % 5 == 0) c.coefficientPrecision = 53;
        c.L = uniform(1, 9);
        c.M = uniform(1, 40);
        c.N = uniform(1, 2);
        const auto values = [&](size_t count, bool complex, int fewestTop, int mostTop, bool coarse) {
            std::vector<Complex> out;
            for (size_t i = 0; i < count; ++i) {
                const auto one = [&] {
                    if (uniform(0, 15) == 0) return 0.0;
                    const double v = randomDouble(random, uniform(fewestTop, mostTop));
                    return coarse ? std::ldexp(std::round(std::ldexp(v, 15)), -15) : v;
                };
                const double re = one();
                out.emplace_back(re, complex ? one() : 0.0);
            }
            return out;
        };
        const bool coarse = kind == 2;
        c.b = values(size_t(c.L), isComplex<typename V::coefficient>, -4, 1, coarse);
        c.x = values(size_t(c.M * c.N), isComplex<typename V::signal>, -8, 10, false);
        c.zi = values(size_t(c.L * c.N), isComplex<typename V::state>, -8, 10, false);
        ++taken[static_cast<int>(expectSameBothWays<V>(c, true))];
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(taken[static_cast<int>(Products::inWords)], 0);
    EXPECT_GT(taken[static_cast<int>(Products::wide)], 0);
}

// Error mode: the call ends with the message of the first overflow in the one-at-a-time order and
// the statistics as they stand there, wherever in the signal and in whichever quantizer it comes,
// in either representation (coefficients whose bits span 2^-2 to 2^-62 make the products too
// wide for words, even on the multiplicand's codes).
TYPED_TEST(IntegerPath, ErrorModeStopsWhereMpfrStops) {
    using V = TypeParam;
    const std::string wide = "fixed:90:70:convergent:saturate";
    const std::string errors[] = {"fixed:70:66:floor:error", "fixed:72:66:round:error", "fixed:64:60:halfodd:error"};
    for (const Products products : {Products::inWords, Products::wide}) {
        for (int overflowAt : {-1, 0, 17, 63, 200}) {
            for (size_t slot = 0; slot < 3; ++slot) {
                Case c;
                c.formats = {wide, wide, wide};
                c.formats[slot] = errors[slot];
                c.precision = 90;
                c.L = 5;
                c.M = 300;
                const bool wideProducts = products == Products::wide;
                for (int i = 0; i < c.L; ++i) {
                    const double value = wideProducts && i == 2 ? 0x1p-10 + 0x1p-62
                                                                : 0.375 - 0.125 * i + (wideProducts ? 0x1p-54 : 0.0);
                    c.b.emplace_back(value, isComplex<typename V::coefficient> ? 0.25 : 0.0);
                }
                for (int i = 0; i < c.M; ++i) {
                    const double re = i == overflowAt ? 300.0 : std::ldexp(1.0 + i % 64, -6) + 0x1p-40;
                    c.x.emplace_back(re, isComplex<typename V::signal> ? -std::ldexp(1.0 + i % 64, -7) : 0.0);
                }
                c.zi.assign(size_t(c.L), Complex(0.125, isComplex<typename V::state> ? 0.0625 : 0.0));
                SCOPED_TRACE(std::string(productsName(products)) + ", overflow at " + std::to_string(overflowAt));
                expectSameBothWays<V>(c, true, products);
            }
        }
    }
}

// Every rounding and overflow rule in all three quantizers, with products just inside 126 bits
// (blocks, products in words) and just beyond (products of up to 256 bits), at a working precision
// above every format and one below: the multiplicand's codes lie on the values' grid, the sum's
// 3 bits above it, the product quantizer takes values 14 bits or more below its codes and puts its
// results 6 bits above the grid. Ties come (coefficient 0.5), overflows of every quantizer (large
// samples, in every other call; without them whole blocks code in range), a product a fraction of
// a quantum inside either end of the product's range, which rounds out of it (the fold of the
// first sample's taps 1 and 3), and rounding at the working precision.
TYPED_TEST(IntegerPath, EveryRuleAtTheEdgeOfProductsInWords) {
    using V = TypeParam;
    const char* const overflows[] = {"saturate", "wrap", "symmetric", "zero", "error"};
    std::mt19937_64 random(126);
    const auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (const char* round : roundNames) {
        for (const char* overflow : overflows) {
            for (const Products products : {Products::inWords, Products::wide}) {
                for (uint32_t precision : {112u, 100u}) {
                  for (const bool large : {true, false}) {
                    const std::string rule = std::string(":") + round + ":" + overflow;
                    Case c;
                    c.formats = {"fixed:110:96" + rule, "fixed:100:90" + rule, "fixed:110:93" + rule};
                    c.precision = precision;
                    c.L = 5;
                    c.M = 40;
                    // Coefficients: exactly 126 or 127 bits for the largest exact product, with
                    // the multiplicand's codes below 2^110 on the grid 2^-96 and the top bit 2^0.
                    const double many = 1.0 - (products == Products::inWords ? 0x1p-14 : 0x1p-15);
                    const double b[] = {many, 0.5, -1.5, -0.75, 0.25};
                    for (int i = 0; i < c.L; ++i) c.b.emplace_back(b[i], isComplex<typename V::coefficient> ? -b[4 - i] : 0.0);
                    const auto one = [&] {
                        if (large && uniform(0, 15) == 0) return uniform(0, 1) == 0 ? 0x1p13 : -0x1p13;
                        const double v = randomDouble(random, uniform(-6, 3));
                        return std::ldexp(std::round(std::ldexp(v, 40)), -40);
                    };
                    for (int i = 0; i < c.M; ++i) c.x.emplace_back(one(), isComplex<typename V::signal> ? one() : 0.0);
                    for (int i = 0; i < c.L; ++i) c.zi.emplace_back(one(), isComplex<typename V::state> ? one() : 0.0);
                    // 0.5 * (1024 - 2^-91) lies 3/4 of a quantum 2^-90 below the top of the
                    // product's range 512, and its negative 1/4 above the bottom.
                    c.zi[1] = Complex(1024.0, isComplex<typename V::state> ? -0x1p-91 : 0.0);
                    c.zi[3] = Complex(0x1p-91, isComplex<typename V::state> ? -1024.0 : 0.0);
                    SCOPED_TRACE(std::string(productsName(products)) + (large ? ", large samples" : ""));
                    expectSameBothWays<V>(c, true, products);
                    if (::testing::Test::HasFailure()) return;
                  }
                }
            }
        }
    }
}

// A signal longer than the kernel's line of integer taps (4096 samples, or blocks of 256 with
// products in words) crosses from one line to the next, with an overflow in error mode in the
// second line or none.
TYPED_TEST(IntegerPath, LongSignalsCrossFromLineToLine) {
    using V = TypeParam;
    for (const Products products : {Products::inWords, Products::wide}) {
      for (int overflowAt : {-1, 5000}) {
        Case c;
        const bool wide = products == Products::wide;
        c.formats = {wide ? "fixed:90:60:round:wrap" : "fixed:70:60:round:wrap", "fixed:72:60:floor:saturate",
                     "fixed:66:60:convergent:error"};
        c.precision = 72;
        c.L = 3;
        c.M = 2 * 4096 + 37;
        const double low = wide ? 0x1p-54 : 0.0;
        c.b = {Complex(0.375 + low, isComplex<typename V::coefficient> ? -0.25 : 0.0), Complex(0.5, 0.0), Complex(-0.375, 0.0)};
        for (int i = 0; i < c.M; ++i) {
            const double re = i == overflowAt ? 200.0 : std::ldexp(double(i % 97) - 48.0, -5) + 0x1p-50;
            c.x.emplace_back(re, isComplex<typename V::signal> ? std::ldexp(double(i % 31), -6) : 0.0);
        }
        c.zi.assign(size_t(c.L), Complex(0.25, isComplex<typename V::state> ? -0.125 : 0.0));
        SCOPED_TRACE(std::string(productsName(products)) + ", overflow at " + std::to_string(overflowAt));
        expectSameBothWays<V>(c, true, products);
      }
    }
}

// Sixteen-bit signals and 13-bit coefficients on wide formats, at the formats' own precision:
// every product is exact and floored in range, so the sum that takes it floors it as it adds it
// (results on the products' codes or, with a sum format finer than the product's, shifted above
// them; a coarse product format makes inexact results and underflows); rows with another
// rounding rule for the products, and with a narrow sum format.
TYPED_TEST(IntegerPath, SixteenBitSignalsOnWideFormats) {
    using V = TypeParam;
    struct Row {
        const char* what;
        std::array<std::string, 3> formats;
        uint32_t precision;
    };
    const Row rows[] = {
        {"floor, 64 bits", {"fixed:64:60", "fixed:64:60", "fixed:64:60"}, 64},
        {"floor, 80 bits", {"fixed:80:70", "fixed:80:70", "fixed:80:70"}, 80},
        {"floor, results shifted", {"fixed:64:60", "fixed:60:50", "fixed:72:62"}, 72},
        {"floor, inexact products and underflows", {"fixed:64:60", "fixed:40:20", "fixed:64:60"}, 64},
        {"round products", {"fixed:64:60", "fixed:64:60:round", "fixed:64:60"}, 64},
        {"narrow sums", {"fixed:64:60", "fixed:64:60", "fixed:62:60:floor:saturate"}, 64},
    };
    std::mt19937_64 random(16);
    const auto code = [&](int limit) { return std::uniform_int_distribution<int>(-limit, limit - 1)(random) / 32768.0; };
    for (const Row& row : rows) {
        for (const int L : {64, 63}) {
            Case c;
            c.formats = row.formats;
            c.precision = row.precision;
            c.L = L;
            c.M = 300;
            c.N = 2;
            const bool complexCoefficients = isComplex<typename V::coefficient>;
            for (int i = 0; i < c.L; ++i) c.b.emplace_back(code(4096), complexCoefficients ? code(4096) : 0.0);
            for (int k = 0; k < c.L / 2; ++k) c.b[size_t(c.L - 1 - k)] = -c.b[size_t(k)];
            if (c.L % 2 != 0) c.b[size_t(c.L / 2)] = 0.0;
            for (int i = 0; i < c.M * c.N; ++i) c.x.emplace_back(code(32768), isComplex<typename V::signal> ? code(32768) : 0.0);
            for (int i = 0; i < c.L * c.N; ++i) c.zi.emplace_back(code(32768), isComplex<typename V::state> ? code(32768) : 0.0);
            SCOPED_TRACE(row.what);
            expectSameBothWays<V>(c, true, Products::inWords);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Coefficients of 53 significant bits against narrow formats at a wide working precision, as the
// everyday forms' exact default calls them: products of a 16-bit code and a 53-bit coefficient
// fit words on the multiplicand's codes, though not on the values' grid, and the call must take
// blocks (a silent fall back to one sample at a time fails). Rows: that call with a double-mode
// numerator, every rule, a working precision below the products' bits (rounding at p), integer
// coefficients whose products lie above the product's codes, coefficients so small that the
// products lie more than 64 bits below them, small samples whose products floor to zero
// (underflows), and an overflow in error mode.
TYPED_TEST(IntegerPath, FiftyThreeBitCoefficientsTakeProductsInWords) {
    using V = TypeParam;
    struct Row {
        const char* what;
        std::array<std::string, 3> formats;
        uint32_t precision, coefficientPrecision;
        int fewestTop, mostTop;  // of the coefficients' magnitudes
        bool integerCoefficients;
        int overflowAt;         // a sample of 400, or -1
        int fewestSampleTop = -12;  // of the samples' and the state's magnitudes, up to 2^-1
    };
    const Row rows[] = {
        {"exact default", {"fixed:16:15", "fixed:24:20", "fixed:28:20"}, 72, 53, -10, 0, false, -1},
        {"rules", {"fixed:16:15:round:wrap", "fixed:24:20:convergent:symmetric", "ufixed:28:20:ceil:saturate"}, 72, 0, -10, 0, false, -1},
        {"rules", {"ufixed:16:15:halfodd:zero", "fixed:24:20:away:wrap", "fixed:28:20:nearest:wrap"}, 80, 53, -10, 0, false, -1},
        {"rounding at p", {"fixed:16:15", "fixed:24:20:round", "fixed:28:20"}, 60, 0, -10, 0, false, -1},
        {"rounding at p", {"fixed:18:15:fix", "fixed:40:36:halfzero", "fixed:44:36:round"}, 54, 0, -6, 2, false, -1},
        {"integer coefficients", {"fixed:16:4", "fixed:24:20", "fixed:36:20"}, 72, 0, 1, 8, true, -1},
        {"tiny coefficients", {"fixed:16:15", "fixed:24:20:round", "fixed:28:20"}, 72, 0, -40, -30, false, -1},
        {"underflows", {"fixed:16:20", "fixed:24:30", "fixed:28:30"}, 72, 0, -12, -8, false, -1, -25},
        {"error mode", {"fixed:26:15", "fixed:32:20", "fixed:28:20:floor:error"}, 72, 0, -10, 0, false, 150},
        {"error mode", {"fixed:16:15:round:error", "fixed:24:20", "fixed:28:20"}, 72, 53, -10, 0, false, 290},
    };
    std::mt19937_64 random(53);
    const auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (const Row& row : rows) {
        for (const int L : {31, 8}) {
            Case c;
            c.formats = row.formats;
            c.precision = row.precision;
            c.coefficientPrecision = row.coefficientPrecision;
            c.L = L;
            c.M = 300;
            c.N = 2;
            const auto coefficient = [&] {
                const double v = randomDouble(random, uniform(row.fewestTop, row.mostTop));
                return row.integerCoefficients ? std::round(v) : v;
            };
            const auto sample = [&](int i) { return i == row.overflowAt ? 400.0 : randomDouble(random, uniform(row.fewestSampleTop, -1)); };
            for (int i = 0; i < c.L; ++i) c.b.emplace_back(coefficient(), isComplex<typename V::coefficient> ? coefficient() : 0.0);
            for (int i = 0; i < c.M * c.N; ++i) {
                c.x.emplace_back(sample(i % c.M), isComplex<typename V::signal> ? sample(-1) : 0.0);
            }
            for (int i = 0; i < c.L * c.N; ++i) c.zi.emplace_back(sample(-1), isComplex<typename V::state> ? sample(-1) : 0.0);
            // In error mode a first coefficient of at least 1/2: the sample of 400 overflows the
            // multiplicand (range 1) or, times it, the sum (range 128) at once.
            if (row.overflowAt >= 0) c.b[0] = Complex(std::fabs(randomDouble(random, -1)), c.b[0].imag());
            SCOPED_TRACE(row.what);
            std::string error;
            expectSameBothWays<V>(c, true, Products::inWords, &error);
            EXPECT_EQ(error.empty(), row.overflowAt < 0) << error;
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Values that the kernel's integers cannot hold send the call to MPFR, with the same results.
TYPED_TEST(IntegerPath, FallsBackWhereAValueDoesNotFit) {
    using V = TypeParam;
    struct Fallback {
        const char* what;
        const char* multiplicand;
        uint32_t precision, coefficientPrecision;
        double signal, coefficient;
        bool integers;
    };
    const Fallback cases[] = {
        {"fits", "fixed:80:70", 80, 0, 3.25, 0.3, true},
        {"coefficients in double mode", "fixed:80:70", 80, 53, 3.25, 0.3, true},
        {"coefficients narrower", "fixed:80:70", 80, 64, 3.25, 0.3, true},
        {"coefficients wider", "fixed:80:70", 80, 90, 3.25, 0.3, false},
        {"huge signal", "fixed:80:70", 80, 0, 1e300, 0.3, false},
        {"NaN signal", "fixed:80:70", 80, 0, std::nan(""), 0.3, false},
        {"infinite signal", "fixed:80:70", 80, 0, INFINITY, 0.3, false},
        {"tiny coefficient", "fixed:80:70", 80, 0, 3.25, 0x1p-700, false},
        {"floating multiplicand", "float:80:15", 80, 0, 3.25, 0.3, false},
        {"word too wide", "fixed:200:190", 200, 0, 3.25, 0.3, false},
        {"exact product too wide", "fixed:110:100", 300, 0, 3.25, 0.3, false},
    };
    for (const Fallback& f : cases) {
        SCOPED_TRACE(f.what);
        Case c;
        c.formats = {f.multiplicand, "fixed:80:70:floor:wrap", "fixed:84:70:nearest:saturate"};
        c.precision = f.precision;
        c.coefficientPrecision = f.coefficientPrecision;
        c.L = 4;
        c.M = 20;
        for (int i = 0; i < c.L; ++i) c.b.emplace_back(i == 1 ? f.coefficient : 0.3 - 0.1 * i, 0.0);
        for (int i = 0; i < c.M; ++i) c.x.emplace_back(i == 7 ? f.signal : 0.1 * i - 0.7, 0.0);
        c.zi.assign(size_t(c.L), Complex(0.5, 0.0));
        expectSameBothWays<V>(c, f.integers);
    }
}

}  // namespace
