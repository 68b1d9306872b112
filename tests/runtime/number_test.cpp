// Tests of number: modes, result precisions, assignment, rounding, the defaults and the MPFR side.
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <mpfr.h>

#include "host/number.hpp"
#include "runtime/error.hpp"
#include "runtime/number_access.hpp"

namespace {

using kov::mpfrOf;

// How a number is built: precision in bits, and whether multiple precision is forced.
struct Build {
    // Kept as wide as the constructor's parameter, so values beyond 32 bits could reach number
    // unchanged.
    unsigned long precision;
    bool force;
};

number make(double value, Build build) { return number(value, build.precision, build.force); }

// An MPFR value owned by the test, wide enough to hold every exact result used here.
class Exact {
public:
    // mpfr_init2 leaves the value NaN, so it is set to +0 to give a defined start. The default of
    // 4096 bits covers the sum of any two finite doubles, which spans about 2100 bits, from 2^1023
    // down to 2^-1074.
    explicit Exact(mpfr_prec_t precision = 4096) { mpfr_init2(value_, precision); mpfr_set_zero(value_, 1); }
    // An mpfr_t owns its limb memory; a member-wise copy would make two destructors clear the same
    // block.
    Exact(const Exact&) = delete;
    Exact& operator=(const Exact&) = delete;
    ~Exact() { mpfr_clear(value_); }
    // The pointer is borrowed and valid only while this object lives.
    mpfr_ptr get() { return value_; }

private:
    mpfr_t value_;
};

// Sets `out` to the sum of 2^e over `plus` minus the sum of 2^e over `minus`, exactly.
void powerSum(mpfr_ptr out, const std::vector<long>& plus, const std::vector<long>& minus = {}) {
    // The caller picks the precision of `out`, which must be wide enough for the whole sum: {53,
    // 0} means 2^53 + 1 and needs 54 bits. MPFR returns 0 only when an operation was exact, so a
    // target that is too narrow fails the assertion instead of rounding the expected value. The
    // assertion leaves this function only; the calling test runs on.
    mpfr_set_zero(out, 1);
    // A power of two has a single significant bit, so two bits hold every term.
    Exact term(2);
    for (long e : plus) {
        mpfr_set_ui_2exp(term.get(), 1, e, MPFR_RNDN);
        ASSERT_EQ(mpfr_add(out, out, term.get(), MPFR_RNDN), 0);
    }
    for (long e : minus) {
        mpfr_set_ui_2exp(term.get(), 1, e, MPFR_RNDN);
        ASSERT_EQ(mpfr_sub(out, out, term.get(), MPFR_RNDN), 0);
    }
}

// Comparing the bytes tells -0.0 from 0.0 and lets a NaN match the same NaN, neither of which ==
// does.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether `n` holds exactly `expected` (its double in double mode, its MPFR value otherwise).
::testing::AssertionResult holds(const number& n, mpfr_srcptr expected) {
    if (n.isMultiplePrecision()) {
        // mpfr_equal_p treats +0 and -0 as equal, so the sign bit is compared too. It is false
        // whenever a NaN is involved, so callers expecting NaN must test for that separately.
        if (mpfr_equal_p(mpfrOf(n), expected) && mpfr_signbit(mpfrOf(n)) == mpfr_signbit(expected)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "MPFR value " << mpfr_get_d(mpfrOf(n), MPFR_RNDN) << " (nearest double) differs";
    }
    Exact asDouble(53);
    // A nonzero return means the expected value needs more than 53 bits, such as 2^53 + 1. That is
    // reported as a failure, since rounding it here could hide a wrong expectation.
    if (mpfr_set(asDouble.get(), expected, MPFR_RNDN) != 0) {
        return ::testing::AssertionFailure() << "expected value is not a double; n holds " << n.todouble();
    }
    if (sameBits(n.doubleValue(), mpfr_get_d(expected, MPFR_RNDN))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "double " << n.doubleValue() << " differs from "
                                         << mpfr_get_d(expected, MPFR_RNDN);
}

::testing::AssertionResult holdsDouble(const number& n, double expected) {
    // 53 bits hold any double exactly, so the conversion adds no rounding of its own.
    Exact e(53);
    mpfr_set_d(e.get(), expected, MPFR_RNDN);
    return holds(n, e.get());
}

// Exact for exponents from -1074, the smallest subnormal, to 1023; the tests use both ends.
double two(int exponent) { return std::ldexp(1.0, exponent); }

// Cases print as their names (gtest would otherwise dump their bytes, padding included).
template <class Case>
    requires requires(const Case& c) { c.name; }
// The constraint limits this overload to types with a `name` member, leaving gtest's own printing
// in force for other types.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// gtest requires parameter names to be unique within a suite and made of letters, digits and
// underscores, so the `name` fields must keep to that.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// Restores the process-wide defaults after each test that may change them.
class NumberDefaults : public ::testing::Test {
protected:
    // The values restored are the ones StartAt53AndNotForced expects, so that test passes whatever
    // order the tests run in.
    void TearDown() override { number::setDefaultPrecision(53, false); }
};

// ---- Which mode a precision gives ----

struct ModeCase {
    const char* name;
    Build build;
    bool multiple;
    mpfr_prec_t mpfrPrecision;  // when multiple
};

class NumberMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(NumberMode, PrecisionAndForceChooseTheMode) {
    const ModeCase& c = GetParam();
    const number n = make(0.75, c.build);
    EXPECT_EQ(n.isMultiplePrecision(), c.multiple);
    // The precision reported is the one asked for, even where the MPFR value underneath is wider:
    // forced at 0 bits it still reports 0 while MPFR holds 2.
    EXPECT_EQ(n.precision(), c.build.precision);
    if (c.multiple) {
        EXPECT_EQ(mpfr_get_prec(mpfrOf(n)), c.mpfrPrecision);
    }
    // 0.75 is 0.11 in binary and fits in two bits, so it is exact even at the narrowest precision
    // in the list.
    EXPECT_TRUE(sameBits(n.todouble(), 0.75));
}

// The cases sit on the edges of the choice: 53 is the last precision that stays in double mode and
// 54 the first that does not, unless force is set. Forced precisions below 2 are raised to 2 bits
// for MPFR only, and 65536 is the largest one accepted.
INSTANTIATE_TEST_SUITE_P(
    Modes, NumberMode,
    ::testing::Values(ModeCase{"p0", {0, false}, false, 0}, ModeCase{"p1", {1, false}, false, 0},
                      ModeCase{"p52", {52, false}, false, 0}, ModeCase{"p53", {53, false}, false, 0},
                      ModeCase{"p54", {54, false}, true, 54},
                      ModeCase{"forced53", {53, true}, true, 53},
                      ModeCase{"forced0", {0, true}, true, 2}, ModeCase{"forced1", {1, true}, true, 2},
                      ModeCase{"forced2", {2, true}, true, 2},
                      ModeCase{"p65536", {65536, false}, true, 65536}),
    caseName<ModeCase>);

// ---- A double entering a number: by construction and by operator=(double) ----

struct EntryCase {
    const char* name;
    Build build;
    double value;
    // The value expected after entry, which differs from `value` only when a multiple-precision
    // number has too few bits for it.
    double held;
};

class NumberEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(NumberEntry, ConstructionAndDoubleAssignmentRoundAtThePrecision) {
    const EntryCase& c = GetParam();
    const number built = make(c.value, c.build);
    EXPECT_TRUE(holdsDouble(built, c.held));

    // operator=(double) keeps the target's precision and mode.
    number assigned = make(-1.0, c.build);
    // The target starts at -1.0, so a value, sign or precision left over from before would show.
    assigned = c.value;
    EXPECT_TRUE(holdsDouble(assigned, c.held));
    EXPECT_EQ(assigned.precision(), c.build.precision);
    EXPECT_EQ(assigned.isMultiplePrecision(), built.isMultiplePrecision());
}

// Two significant bits can represent 4, 6 and 8 but nothing between them. 7 lies midway between 6
// (binary 11 times 2) and 8 (10 times 4) and goes to the even significand, 8; 5 lies between 4 and
// 6 and goes to 4. At 20 bits the spacing just above 1 is 2^-19, so 3 * 2^-21 is three quarters of
// a step and rounds up, while 2^-30 is far below half a step and disappears.
INSTANTIATE_TEST_SUITE_P(
    Entries, NumberEntry,
    ::testing::Values(
        // Double mode holds the double whatever its precision.
        EntryCase{"double10HoldsTenth", {10, false}, 0.1, 0.1},
        EntryCase{"double0HoldsTenth", {0, false}, 0.1, 0.1},
        // Multiple precision of 53 bits or more holds every double.
        EntryCase{"mp60HoldsTenth", {60, false}, 0.1, 0.1},
        EntryCase{"forced53HoldsTenth", {53, true}, 0.1, 0.1},
        EntryCase{"mp80HoldsSubnormal", {80, false}, two(-1074), two(-1074)},
        EntryCase{"mp80KeepsNegativeZero", {80, false}, -0.0, -0.0},
        // Fewer bits round to nearest, ties to even.
        EntryCase{"forced2SevenTiesUpToEight", {2, true}, 7.0, 8.0},
        EntryCase{"forced2FiveTiesDownToFour", {2, true}, 5.0, 4.0},
        EntryCase{"forced2MinusSeven", {2, true}, -7.0, -8.0},
        EntryCase{"forced1HasTwoBits", {1, true}, 3.0, 3.0},
        EntryCase{"forced0HasTwoBits", {0, true}, 3.0, 3.0},
        EntryCase{"forced20DropsLowBit", {20, true}, 1.0 + two(-30), 1.0},
        EntryCase{"forced20RoundsUp", {20, true}, 1.0 + 3 * two(-21), 1.0 + two(-19)}),
    caseName<EntryCase>);

// ---- Result precision and mode of mixed operations, with the rounded value ----

// assignDifference and assignProduct into a number of their own, which starts with another
// precision and mode than their result (multiple precision of 200 bits, or a double).
enum class Op { add, subtract, multiply, product, difference, differenceIntoDouble, productInto, productIntoDouble };
// The tests that loop over the operations read this list, so a new enumerator is exercised there
// only once it is added here as well.
constexpr Op allOps[] = {Op::add,        Op::subtract,           Op::multiply,    Op::product,
                         Op::difference, Op::differenceIntoDouble, Op::productInto, Op::productIntoDouble};

// The switch has no default, so compilers can warn when an enumerator has no case; the return
// after it satisfies the compiler for values outside the enumeration.
const char* opName(Op op) {
    switch (op) {
    case Op::add: return "+=";
    case Op::subtract: return "-=";
    case Op::multiply: return "*=";
    case Op::product: return "*";
    case Op::difference: return "assignDifference";
    case Op::differenceIntoDouble: return "assignDifference into a double";
    case Op::productInto: return "assignProduct";
    case Op::productIntoDouble: return "assignProduct into a double";
    }
    return "?";
}

// Runs one operation and returns its result, leaving both operands unchanged. The compound
// operators work on a copy of `left`; the assign functions write into targets whose old value,
// precision and mode must all be replaced. `wide` starts at 200 bits and `narrow` as a 20-bit
// double, so a result that kept anything of its target would fail the checks on precision and
// mode.
number apply(const number& left, Op op, const number& right) {
    number result(left);
    number wide(0.5, 200, true);
    number narrow(0.5, 20, false);
    switch (op) {
    case Op::add: result += right; break;
    case Op::subtract: result -= right; break;
    case Op::multiply: result *= right; break;
    // The product is assigned to a number that already has the precision of `left`, so this also
    // relies on assignment taking over the precision and mode of its source.
    case Op::product: result = left * right; break;
    case Op::difference: wide.assignDifference(left, right); return wide;
    case Op::differenceIntoDouble: narrow.assignDifference(left, right); return narrow;
    case Op::productInto: wide.assignProduct(left, right); return wide;
    case Op::productIntoDouble: narrow.assignProduct(left, right); return narrow;
    }
    return result;
}

// The exact result of `a op b` rounded to `bits` (53 for a double-mode result, whose range is the
// double range, which these values never leave).
void model(mpfr_ptr out, double a, Op op, double b, mpfr_prec_t bits) {
    // The operation is done at 4096 bits, where it is exact for the doubles used, and rounded once
    // at the end. Working at an intermediate precision that also rounds could give a different
    // last bit.
    Exact exact;
    mpfr_set_d(exact.get(), a, MPFR_RNDN);
    switch (op) {
    case Op::add: mpfr_add_d(exact.get(), exact.get(), b, MPFR_RNDN); break;
    case Op::subtract:
    case Op::difference:
    case Op::differenceIntoDouble: mpfr_sub_d(exact.get(), exact.get(), b, MPFR_RNDN); break;
    case Op::multiply:
    case Op::product:
    case Op::productInto:
    case Op::productIntoDouble: mpfr_mul_d(exact.get(), exact.get(), b, MPFR_RNDN); break;
    }
    // mpfr_set_prec discards the old value, so it has to come before mpfr_set. The precision `out`
    // was created with does not matter.
    mpfr_set_prec(out, bits);
    mpfr_set(out, exact.get(), MPFR_RNDN);
}

struct MixCase {
    const char* name;
    Build left;
    Build right;
    uint32_t precision;
    bool multiple;
    mpfr_prec_t mpfrPrecision;  // when multiple
};

class NumberMix : public ::testing::TestWithParam<MixCase> {};

TEST_P(NumberMix, ResultTakesWiderPrecisionAndMultipleMode) {
    const MixCase& c = GetParam();
    // a + b needs 54 bits, a * b 83 bits: each precision rounds them differently.
    const number a = make(1.0 + two(-30), c.left);
    const number b = make(1.0 + two(-40) + two(-52), c.right);
    for (Op op : allOps) {
        SCOPED_TRACE(opName(op));
        const number result = apply(a, op, b);
        EXPECT_EQ(result.precision(), c.precision);
        // A fatal assertion, because mpfrOf below is meaningful only for a multiple-precision
        // result.
        ASSERT_EQ(result.isMultiplePrecision(), c.multiple);
        if (c.multiple) {
            EXPECT_EQ(mpfr_get_prec(mpfrOf(result)), c.mpfrPrecision);
        }
        Exact expected;
        // The model starts from the values the operands really hold, not from the literals. Forced
        // to 20 bits, 1 + 2^-30 has already become 1 on entry, and that rounding is not what this
        // test is about. In double mode the result is rounded to 53 bits even when its precision
        // says 40.
        model(expected.get(), a.todouble(), op, b.todouble(), c.multiple ? c.mpfrPrecision : 53);
        EXPECT_TRUE(holds(result, expected.get()));
    }
    // The operands are left as they were.
    EXPECT_EQ(a.precision(), c.left.precision);
    EXPECT_EQ(b.precision(), c.right.precision);
}

// The larger precision wins, and one multiple-precision operand is enough to make the result
// multiple. Forced 20 bits with a 40-bit double gives 40 bits in MPFR; forced 0 with forced 1
// reports 1 and holds 2 bits.
INSTANTIATE_TEST_SUITE_P(
    Mixes, NumberMix,
    ::testing::Values(MixCase{"double20WithDouble40", {20, false}, {40, false}, 40, false, 0},
                      MixCase{"double53WithDouble0", {53, false}, {0, false}, 53, false, 0},
                      MixCase{"doubleWithMp80", {53, false}, {80, false}, 80, true, 80},
                      MixCase{"mp80WithDouble", {80, false}, {53, false}, 80, true, 80},
                      MixCase{"mp80WithMp120", {80, false}, {120, false}, 120, true, 120},
                      MixCase{"mp120WithMp80", {120, false}, {80, false}, 120, true, 120},
                      MixCase{"mp54WithMp54", {54, false}, {54, false}, 54, true, 54},
                      MixCase{"forced20WithDouble40", {20, true}, {40, false}, 40, true, 40},
                      MixCase{"double40WithForced20", {40, false}, {20, true}, 40, true, 40},
                      MixCase{"forced53WithDouble53", {53, true}, {53, false}, 53, true, 53},
                      MixCase{"forced0WithForced1", {0, true}, {1, true}, 1, true, 2}),
    caseName<MixCase>);

// A double-mode operand meets a multiple-precision one as its exact value: zeros of either sign,
// subnormals, the ends of the range, Inf; NaN gives NaN.
TEST(NumberMixEdges, DoubleOperandIsExact) {
    const double inf = std::numeric_limits<double>::infinity();
    const double doubles[] = {0.0,       -0.0,        two(-1074),          -3 * two(-1074), two(-1022) - two(-1074),
                              two(-1022), -1.5,       1.0 + two(-52),      std::numeric_limits<double>::max(),
                              -two(1023), inf,        -inf,                std::numeric_limits<double>::quiet_NaN()};
    const double wides[] = {1.0, -0.75, 0.0, -0.0, two(-1074), inf};
    for (double d : doubles) {
        for (double w : wides) {
            const number k(d, 53, false);
            const number v = make(w, {90, false});
            for (Op op : allOps) {
                // Each pair runs in both orders, since subtraction is not symmetric and the
                // double-mode operand may be the left or the right one.
                for (bool doubleLeft : {true, false}) {
                    SCOPED_TRACE(std::to_string(d) + " " + opName(op) + " " + std::to_string(w) +
                                 (doubleLeft ? ", double on the left" : ", double on the right"));
                    const number& left = doubleLeft ? k : v;
                    const number& right = doubleLeft ? v : k;
                    const number result = apply(left, op, right);
                    ASSERT_TRUE(result.isMultiplePrecision());
                    Exact expected(90);
                    // The products also leave the double range: 2^-1074 times 2^-1074 must come
                    // out as 2^-2148, where double arithmetic would give zero.
                    model(expected.get(), left.todouble(), op, right.todouble(), 90);
                    // NaN arises from a NaN operand, from Inf - Inf and from 0 * Inf. It needs its
                    // own check because holds() can never succeed for NaN.
                    if (mpfr_nan_p(expected.get())) {
                        EXPECT_TRUE(mpfr_nan_p(mpfrOf(result)));
                    } else {
                        EXPECT_TRUE(holds(result, expected.get()));
                    }
                }
            }
        }
    }
}

// ---- Values that need more than 53 bits ----

struct WideCase {
    const char* name;
    Build left;
    double a;
    Op op;
    Build right;
    double b;
    // Exponents are listed instead of a double because most of these results do not fit in one.
    std::vector<long> plus;  // the exact result: sum of 2^e over plus, minus sum over minus
    std::vector<long> minus;
};

class NumberWide : public ::testing::TestWithParam<WideCase> {};

TEST_P(NumberWide, ResultIsExactOrRoundedToNearestEven) {
    const WideCase& c = GetParam();
    const number result = apply(make(c.a, c.left), c.op, make(c.b, c.right));
    Exact expected;
    powerSum(expected.get(), c.plus, c.minus);
    EXPECT_TRUE(holds(result, expected.get()));
}

// (2^52 + 1)^2 is 2^104 + 2^53 + 1 and needs 105 bits. At 120 bits it is exact; at 104 bits the
// last bit is worth 2, so the final 1 is a tie and falls to the even neighbour, 2^104 + 2^53. At
// 60 bits the spacing above 2^60 is also 2: adding 1 ties down to 2^60, and adding 3 ties between
// +2 and +4 and goes up to +4, whose significand is even.
INSTANTIATE_TEST_SUITE_P(
    Wides, NumberWide,
    ::testing::Values(
        WideCase{"twoTo53PlusOneAt64", {64, false}, two(53), Op::add, {53, false}, 1.0, {53, 0}, {}},
        WideCase{"twoTo53PlusOneInDouble", {53, false}, two(53), Op::add, {53, false}, 1.0, {53}, {}},
        WideCase{"squareExactAt120", {120, false}, two(52) + 1, Op::multiply, {120, false}, two(52) + 1,
                 {104, 53, 0}, {}},
        WideCase{"squareExactAt120ByProduct", {120, false}, two(52) + 1, Op::product, {53, false},
                 two(52) + 1, {104, 53, 0}, {}},
        WideCase{"squareRoundedInDouble", {53, false}, two(52) + 1, Op::multiply, {53, false},
                 two(52) + 1, {104, 53}, {}},
        WideCase{"squareTiesToEvenAt104", {104, false}, two(52) + 1, Op::multiply, {104, false},
                 two(52) + 1, {104, 53}, {}},
        WideCase{"twoTo60PlusOneTiesDownAt60", {60, false}, two(60), Op::add, {53, false}, 1.0, {60}, {}},
        WideCase{"twoTo60PlusThreeTiesUpAt60", {60, false}, two(60), Op::add, {53, false}, 3.0, {60, 2}, {}},
        WideCase{"oneMinusTinyAt80", {80, false}, 1.0, Op::subtract, {53, false}, two(-70), {0}, {-70}},
        WideCase{"doubleMinusMpAt80", {53, false}, two(-70), Op::subtract, {80, false}, 1.0, {-70}, {0}},
        WideCase{"beyondDoubleRangeAt64", {64, false}, two(1000), Op::multiply, {53, false}, two(1000),
                 {2000}, {}},
        WideCase{"belowDoubleRangeAt64", {64, false}, two(-1074), Op::multiply, {53, false}, two(-1074),
                 {-2148}, {}}),
    caseName<WideCase>);

// ---- todouble: nearest double, ties to even ----

struct ToDoubleCase {
    const char* name;
    double start;
    std::vector<std::pair<Op, double>> steps;  // applied in 80-bit arithmetic
    double expected;
};

class NumberToDouble : public ::testing::TestWithParam<ToDoubleCase> {};

TEST_P(NumberToDouble, RoundsToNearestDouble) {
    const ToDoubleCase& c = GetParam();
    number n(c.start, 80, false);
    // The operand's 53 bits are fewer than 80, so n stays at 80 bits through all the steps.
    for (const auto& [op, operand] : c.steps) n = apply(n, op, number(operand, 53, false));
    EXPECT_TRUE(sameBits(n.todouble(), c.expected)) << n.todouble() << " instead of " << c.expected;
}

const double inf = std::numeric_limits<double>::infinity();
const double maxDouble = std::numeric_limits<double>::max();

// Doubles just above 1 are 2^-52 apart, so 1 + 2^-53 is a tie and goes down to 1, while 1 + 2^-52
// + 2^-53 is a tie that goes up to the even 1 + 2^-51. The same rule holds at the ends: the
// largest double is 2^1024 - 2^971, so adding 2^970 lands halfway to 2^1024 and gives infinity,
// and adding 2^969 falls back. In units of 2^-1074, 1.5 goes to 2, 0.5 to 0 and 0.75 to 1.
INSTANTIATE_TEST_SUITE_P(
    ToDoubles, NumberToDouble,
    ::testing::Values(
        ToDoubleCase{"belowHalfUlp", 1.0, {{Op::add, two(-60)}}, 1.0},
        ToDoubleCase{"tieToEvenDown", 1.0, {{Op::add, two(-53)}}, 1.0},
        ToDoubleCase{"tieToEvenUp", 1.0, {{Op::add, two(-52)}, {Op::add, two(-53)}}, 1.0 + two(-51)},
        ToDoubleCase{"aboveTie", 1.0, {{Op::add, two(-53)}, {Op::add, two(-70)}}, 1.0 + two(-52)},
        ToDoubleCase{"aboveTieNegative", -1.0, {{Op::subtract, two(-53)}, {Op::subtract, two(-70)}},
                     -(1.0 + two(-52))},
        ToDoubleCase{"belowTieNegative", -1.0, {{Op::subtract, two(-53)}, {Op::add, two(-70)}}, -1.0},
        ToDoubleCase{"tieAboveMaxIsInfinity", maxDouble, {{Op::add, two(970)}}, inf},
        ToDoubleCase{"belowTieAboveMaxIsMax", maxDouble, {{Op::add, two(969)}}, maxDouble},
        ToDoubleCase{"subnormalTieToEvenUp", two(-1074), {{Op::multiply, 1.5}}, two(-1073)},
        ToDoubleCase{"subnormalTieToZero", two(-1074), {{Op::multiply, 0.5}}, 0.0},
        ToDoubleCase{"subnormalAboveTie", two(-1074), {{Op::multiply, 0.75}}, two(-1074)}),
    caseName<ToDoubleCase>);

// ---- Copying: operator=(number) and the copy constructor make exact, independent copies ----

struct CopyCase {
    const char* name;
    Build target;
    Build source;
};

// 1 + 2^-70 in multiple precision (needs 71 bits), 1.25 in double mode.
number sourceOf(Build build) {
    // The addend has 53 bits, so a narrower source comes out with precision 53 rather than the one
    // it was built with. A source forced at 0 bits thus ends with 53 and holds 1, as 2^-70 is
    // rounded away. Tests therefore compare copies with the source's own precision() and value,
    // not with the build.
    number n = make(1.0, build);
    n += number(n.isMultiplePrecision() ? two(-70) : 0.25, 53, false);
    return n;
}

class NumberCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(NumberCopy, AssignmentAndConstructionCopyValuePrecisionAndMode) {
    const CopyCase& c = GetParam();
    const number source = sourceOf(c.source);
    // The value is recorded outside of any number object, so it still shows the original if a copy
    // were to disturb the source.
    Exact sourceValue;
    if (source.isMultiplePrecision()) {
        mpfr_set(sourceValue.get(), mpfrOf(source), MPFR_RNDN);
    } else {
        mpfr_set_d(sourceValue.get(), source.doubleValue(), MPFR_RNDN);
    }

    number assigned = make(-3.0, c.target);
    assigned = source;
    const number constructed(source);
    for (const number* copy : std::array<const number*, 2>{&assigned, &constructed}) {
        SCOPED_TRACE(copy == &assigned ? "operator=" : "copy constructor");
        EXPECT_EQ(copy->precision(), source.precision());
        ASSERT_EQ(copy->isMultiplePrecision(), source.isMultiplePrecision());
        if (copy->isMultiplePrecision()) {
            EXPECT_EQ(mpfr_get_prec(mpfrOf(*copy)), mpfr_get_prec(mpfrOf(source)));
            // Each copy must have a block of its own. With a shared block, changing one number
            // would change the other, and both would release it.
            EXPECT_NE(copy->multipleValue(), source.multipleValue());
        }
        EXPECT_TRUE(holds(*copy, sourceValue.get()));
    }

    // Changing a copy leaves the source alone.
    assigned += number(1.0, 53, false);
    // After the addition the target has at least 53 bits, so 7, which needs three, is held
    // exactly.
    assigned = 7.0;
    EXPECT_TRUE(holds(source, sourceValue.get()));
    EXPECT_TRUE(holdsDouble(assigned, 7.0));
}

// The pairs cover a target without a block, one whose block has another precision and one whose
// block already fits, along with sources in both modes.
INSTANTIATE_TEST_SUITE_P(
    Copies, NumberCopy,
    ::testing::Values(CopyCase{"doubleFromDouble", {20, false}, {40, false}},
                      CopyCase{"mp80FromDouble20", {80, false}, {20, false}},
                      CopyCase{"double20FromMp80", {20, false}, {80, false}},
                      CopyCase{"mp80FromMp120", {80, false}, {120, false}},
                      CopyCase{"mp120FromMp80", {120, false}, {80, false}},
                      CopyCase{"mp80FromMp80", {80, false}, {80, false}},
                      CopyCase{"forced0FromMp90", {0, true}, {90, false}},
                      CopyCase{"mp90FromForced0", {90, false}, {0, true}}),
    caseName<CopyCase>);

TEST(NumberSelf, SelfAssignmentKeepsTheValue) {
    for (Build build : {Build{40, false}, Build{80, false}, Build{0, true}}) {
        SCOPED_TRACE(build.precision);
        number n = sourceOf(build);
        Exact before;
        if (n.isMultiplePrecision()) {
            mpfr_set(before.get(), mpfrOf(n), MPFR_RNDN);
        } else {
            mpfr_set_d(before.get(), n.doubleValue(), MPFR_RNDN);
        }
        const uint32_t precision = n.precision();
        const bool multiple = n.isMultiplePrecision();
        // Going through a reference keeps the self-assignments from reading as `n = n`, which
        // compilers may warn about.
        number& alias = n;
        n = alias;
        EXPECT_TRUE(holds(n, before.get()));
        // Moving onto itself must keep the value. A move assignment that released the target
        // first, or zeroed the source last, would destroy it here because both are the same
        // object.
        n = std::move(alias);
        EXPECT_TRUE(holds(n, before.get()));
        EXPECT_EQ(n.precision(), precision);
        EXPECT_EQ(n.isMultiplePrecision(), multiple);
    }
}

TEST(NumberSelf, OperandMayBeTheTarget) {
    number n(1.0, 80, false);
    n += number(two(-70), 53, false);
    number& alias = n;
    n += alias;  // 2 + 2^-69
    n *= alias;  // 4 + 2^-67 + 2^-138, rounded at 80 bits to 4 + 2^-67
    Exact expected;
    powerSum(expected.get(), {2, -67});
    EXPECT_TRUE(holds(n, expected.get()));
    // The difference of equal values is +0 when rounding to nearest, and holdsDouble checks that
    // sign too. The precision stays 80 although the value would fit in far fewer bits.
    n -= alias;
    EXPECT_TRUE(holdsDouble(n, 0.0));
    EXPECT_EQ(n.precision(), 80U);
}

// ---- Moving ----

TEST(NumberMove, ConstructionLeavesTheSourceADoubleModeZero) {
    for (Build build : {Build{40, false}, Build{80, false}, Build{1, true}}) {
        SCOPED_TRACE(build.precision);
        number source = make(1.5, build);
        // The address is recorded before the move to show that the block itself changes hands;
        // null stands for double mode, which has none.
        const number::Multiple* block = source.isMultiplePrecision() ? source.multipleValue() : nullptr;
        number moved(std::move(source));
        EXPECT_TRUE(holdsDouble(moved, 1.5));
        EXPECT_EQ(moved.precision(), build.precision);
        if (moved.isMultiplePrecision()) {
            EXPECT_EQ(moved.multipleValue(), block);
        }
        EXPECT_FALSE(source.isMultiplePrecision());  // NOLINT(bugprone-use-after-move)
        // Once the source is a plain +0.0 in double mode, the block has a single owner, and
        // destroying both objects releases it once.
        EXPECT_TRUE(sameBits(source.todouble(), 0.0));
        // The moved-from number takes new values and copies as any other.
        source = moved;
        EXPECT_TRUE(holdsDouble(source, 1.5));
        EXPECT_EQ(source.isMultiplePrecision(), moved.isMultiplePrecision());
    }
}

TEST(NumberMove, AssignmentReleasesTheTargetAndTakesTheSource) {
    // The target owns a 120-bit block at first, so the assignment has a block to release before or
    // while it takes over the other one.
    number target(1.0, 120, false);
    number source = sourceOf({80, false});
    const number::Multiple* block = source.multipleValue();
    target = std::move(source);
    EXPECT_EQ(target.precision(), 80U);
    EXPECT_EQ(target.multipleValue(), block);
    Exact expected;
    powerSum(expected.get(), {0, -70});
    EXPECT_TRUE(holds(target, expected.get()));
    EXPECT_FALSE(source.isMultiplePrecision());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(sameBits(source.todouble(), 0.0));
    // Adding to the moved-from zero gives exactly the value of `target`: the result takes its 80
    // bits, and 1 + 2^-70 needs 71.
    source += target;  // a double-mode left operand becomes multiple precision
    EXPECT_TRUE(source.isMultiplePrecision());
    EXPECT_TRUE(holds(source, expected.get()));
}

TEST(NumberMove, SwapExchangesValuesPrecisionsModesAndStorage) {
    // One double mode and three multiple precisions, each paired with every one including itself,
    // so a block can meet no block, an equal one or a different one.
    const Build builds[] = {Build{40, false}, Build{80, false}, Build{1, true}, Build{200, false}};
    for (const Build& left : builds) {
        for (const Build& right : builds) {
            SCOPED_TRACE(std::to_string(left.precision) + " with " + std::to_string(right.precision));
            number a = make(1.5, left);
            number b = make(-0.25, right);
            const number::Multiple* blockA = a.isMultiplePrecision() ? a.multipleValue() : nullptr;
            const number::Multiple* blockB = b.isMultiplePrecision() ? b.multipleValue() : nullptr;
            // The unqualified call lets argument-dependent lookup find a swap that belongs to
            // number.
            swap(a, b);
            EXPECT_TRUE(holdsDouble(a, -0.25));
            EXPECT_TRUE(holdsDouble(b, 1.5));
            EXPECT_EQ(a.precision(), right.precision);
            EXPECT_EQ(b.precision(), left.precision);
            // The recorded pointers double as mode flags: `a` must be multiple exactly when `b`
            // had a block before the swap.
            EXPECT_EQ(a.isMultiplePrecision(), blockB != nullptr);
            EXPECT_EQ(b.isMultiplePrecision(), blockA != nullptr);
            if (blockB != nullptr) {
                EXPECT_EQ(a.multipleValue(), blockB);
            }
            if (blockA != nullptr) {
                EXPECT_EQ(b.multipleValue(), blockA);
            }
            // Both stay usable: arithmetic and destruction see the exchanged storage.
            number expected = make(-0.25, right);
            // The expected sum is computed from fresh numbers of the same builds, because it is
            // not the same everywhere: -0.25 + 1.5 is 1.25 and needs three bits, so with two-bit
            // numbers on both sides it becomes 1.
            expected += make(1.5, left);
            a += b;
            EXPECT_TRUE(holdsDouble(a, expected.todouble()));
            EXPECT_EQ(a.precision(), expected.precision());
        }
    }
}

// ---- Defaults and the precision cap ----

TEST_F(NumberDefaults, StartAt53AndNotForced) {
    EXPECT_EQ(number::getDefaultPrecision(), 53U);
    EXPECT_FALSE(number::getDefaultForceMultiplePrecision());
}

// Both settings change together, and the precision is stored as given: 0 stays 0 and is not raised
// to MPFR's minimum of 2.
TEST_F(NumberDefaults, SetSetsBoth) {
    for (Build build : {Build{80, true}, Build{0, false}, Build{65536, false}, Build{20, true}}) {
        SCOPED_TRACE(build.precision);
        number::setDefaultPrecision(build.precision, build.force);
        EXPECT_EQ(number::getDefaultPrecision(), build.precision);
        EXPECT_EQ(number::getDefaultForceMultiplePrecision(), build.force);
    }
}

struct CapCase {
    const char* name;
    unsigned long precision;
    const char* message;
};

// The base fixture restores the defaults afterwards, which matters because the test leaves 70 bits
// with force on; the parameter interface only adds GetParam.
class NumberCap : public NumberDefaults, public ::testing::WithParamInterface<CapCase> {};

// Taking a plain function pointer means that only functions and lambdas without captures fit, so
// the precision is passed as an argument. When nothing is thrown the returned text matches none of
// the expected messages, and the comparison fails.
std::string hostErrorOf(void (*action)(unsigned long), unsigned long precision) {
    try {
        action(precision);
    } catch (const kov::HostError& error) {
        return error.what();
    }
    return "no error";
}

void makeOneFromMpfr(unsigned long precision) {
    Exact one(2);
    mpfr_set_ui(one.get(), 1, MPFR_RNDN);
    const number n = kov::makeMultipleNumber(one.get(), precision);
}

TEST_P(NumberCap, PrecisionAboveTheMaximumIsRefused) {
    const CapCase& c = GetParam();
    // Starting from defaults that differ from the ones refused below makes a partial update
    // visible: a call that throws must leave both the precision and the force flag alone.
    number::setDefaultPrecision(70, true);
    EXPECT_EQ(hostErrorOf([](unsigned long p) { number::setDefaultPrecision(p, false); }, c.precision),
              c.message);
    EXPECT_EQ(number::getDefaultPrecision(), 70U);
    EXPECT_TRUE(number::getDefaultForceMultiplePrecision());
    // The limit applies with and without force, and also when a number is made from an MPFR value.
    EXPECT_EQ(hostErrorOf([](unsigned long p) { number n(1.0, p, false); }, c.precision), c.message);
    EXPECT_EQ(hostErrorOf([](unsigned long p) { number n(1.0, p, true); }, c.precision), c.message);
    EXPECT_EQ(hostErrorOf(makeOneFromMpfr, c.precision), c.message);
}

// The check has to see the full unsigned long. Cut to 32 bits, 2^32 would read as 0 and be
// accepted. The text of the last case assumes an unsigned long of 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Caps, NumberCap,
    ::testing::Values(
        CapCase{"justAbove", 65537,
                "number: precision of 65537 bits exceeds the supported maximum of 65536 bits."},
        CapCase{"twoTo32", 4294967296UL,
                "number: precision of 4294967296 bits exceeds the supported maximum of 65536 bits."},
        // Would read as 53 if cut to 32 bits.
        CapCase{"twoTo32Plus53", 4294967349UL,
                "number: precision of 4294967349 bits exceeds the supported maximum of 65536 bits."},
        CapCase{"largest", ULONG_MAX,
                "number: precision of 18446744073709551615 bits exceeds the supported maximum of 65536 "
                "bits."}),
    caseName<CapCase>);

// ---- The MPFR side: exponent range, block reuse, threads, the access helpers ----

// 2^(2^31) and 2^(1 - 2^31), by repeated exact squaring: far outside MPFR's default exponent range.
void expectWideExponents() {
    number big(2.0, 64, false);
    number small(0.5, 64, false);
    for (int i = 0; i < 31; ++i) {
        // Squaring doubles the exponent, so after 31 rounds 2 has become 2^(2^31) and 0.5 its
        // reciprocal. Powers of two take one significant bit, so 64 bits keep every step exact and
        // only the exponent range is put to the test.
        big *= big;
        small *= small;
    }
    // These are fatal because mpfr_get_exp has no meaning for an overflowed value, which would be
    // Inf.
    ASSERT_TRUE(mpfr_number_p(mpfrOf(big)));
    ASSERT_TRUE(mpfr_number_p(mpfrOf(small)));
    // MPFR keeps the significand in [0.5, 1), so 2^k has exponent k + 1.
    EXPECT_EQ(mpfr_get_exp(mpfrOf(big)), (1L << 31) + 1);
    EXPECT_EQ(mpfr_get_exp(mpfrOf(small)), 1 - (1L << 31));  // 2^-(2^31) = 0.5 * 2^(1 - 2^31)
    // Converting to double leaves the wide range, so the large value becomes infinity and the
    // small one +0.
    EXPECT_TRUE(sameBits(big.todouble(), inf));
    EXPECT_TRUE(sameBits(small.todouble(), 0.0));
    // Back down: the large exponent cancels exactly.
    big *= small;
    EXPECT_TRUE(holdsDouble(big, 1.0));
}

TEST(NumberMpfr, ExponentRangeIsWide) { expectWideExponents(); }

// MPFR built for threads keeps the exponent range per thread, and a new thread starts with the
// default one, so the widening has to happen there too.
TEST(NumberMpfr, ExponentRangeIsWideInOtherThreads) {
    std::thread worker(expectWideExponents);
    worker.join();
}

TEST(NumberMpfr, NarrowedExponentRangeIsWidenedAgain) {
    // With this maximum the squarings would overflow after a few rounds unless number widens the
    // range itself.
    mpfr_set_emax(1000);
    expectWideExponents();
    EXPECT_EQ(mpfr_get_emax(), mpfr_get_emax_max());
    kov::useWideMpfrExponentRange();  // for the tests after this one, should the check above fail
}

// A scope widens a narrowed range once; while one is open (an inner one's end leaves the outer open)
// the slow paths leave the range alone, and after the last one they widen it again.
TEST(NumberMpfr, WideRangeScopeWidensOnceForItsLifetime) {
    mpfr_set_emax(1000);
    {
        const number::WideRangeScope outer;
        EXPECT_EQ(mpfr_get_emax(), mpfr_get_emax_max());
        { const number::WideRangeScope inner; }
        // Narrowing inside the open scope makes any widening visible: the construction and the
        // multiplication that follow must leave the 1000 in place. The value 9 fits the narrow
        // range, so the result is still right.
        mpfr_set_emax(1000);
        number held(3.0, 80, false);
        held *= held;
        EXPECT_EQ(mpfr_get_emax(), 1000);
        EXPECT_TRUE(holdsDouble(held, 9.0));
    }
    // Both scopes have ended and the range is still narrow here, so one of these two operations
    // has to widen it.
    number after(3.0, 80, false);
    after *= after;
    EXPECT_EQ(mpfr_get_emax(), mpfr_get_emax_max());
    kov::useWideMpfrExponentRange();  // for the tests after this one, should the check above fail
}

TEST(NumberMpfr, ReleasedBlockIsReusedAtItsPrecision) {
    // Other precisions first, more of them than there are shelves: a new precision must still find
    // a shelf. 333 and 334 bits are used nowhere else.
    for (unsigned long precision = 200; precision < 220; ++precision) number(1.0, precision, false);
    const number::Multiple* block = nullptr;
    {
        // The inner block ends the life of `first`, which releases its storage before the next
        // numbers are made.
        number first(1.0 + two(-40), 333, false);
        block = first.multipleValue();
    }
    // Had the block been freed, this same-sized allocation would be the one to take its address.
    const number other(3.0, 334, false);
    // The numbers of 333 and 334 bits both need six 64-bit limbs, so only the precision sets their
    // blocks apart. `block` is compared as an address and not dereferenced after its number has
    // gone.
    EXPECT_NE(other.multipleValue(), block);
    const number again(2.0, 333, false);
    EXPECT_EQ(again.multipleValue(), block);
    EXPECT_EQ(mpfr_get_prec(mpfrOf(again)), 333);
    EXPECT_TRUE(holdsDouble(again, 2.0));
}

TEST(NumberMpfr, ManyPrecisionsBeyondTheShelvesStayCorrect) {
    // More precisions and more blocks than are kept: the surplus is freed, the rest reused.
    for (int round = 0; round < 3; ++round) {
        // Declared inside the round, so all 2000 numbers are released at its end and the next
        // round starts with whatever blocks were kept.
        std::vector<number> numbers;
        for (unsigned long precision = 54; precision < 54 + 20; ++precision) {
            for (int i = 0; i < 100; ++i) {
                numbers.emplace_back(static_cast<double>(i) + 0.5, precision, false);
            }
        }
        // k follows the order of insertion and is not reset for each precision: 55 bits with i = 3
        // is element 103, which must hold 3.5.
        size_t k = 0;
        for (unsigned long precision = 54; precision < 54 + 20; ++precision) {
            for (int i = 0; i < 100; ++i, ++k) {
                ASSERT_EQ(mpfr_get_prec(mpfrOf(numbers[k])), static_cast<mpfr_prec_t>(precision));
                ASSERT_TRUE(holdsDouble(numbers[k], static_cast<double>(i) + 0.5));
            }
        }
    }
}

TEST(NumberMpfr, NumbersMayCrossThreads) {
    number fromMain(1.5, 90, false);
    number fromWorker(0.0, 53, false);
    std::thread worker([&] {
        number local(2.0, 90, false);
        local *= fromMain;
        fromWorker = std::move(local);      // made here, released by the main thread
        fromMain = number(5.0, 70, false);  // releases, here, a block the main thread made
    });
    // The join must come before the reads below. It orders the worker's writes to both numbers
    // before them, and without it the threads would race.
    worker.join();
    EXPECT_TRUE(holdsDouble(fromWorker, 3.0));
    EXPECT_EQ(fromWorker.precision(), 90U);
    EXPECT_TRUE(holdsDouble(fromMain, 5.0));
    EXPECT_EQ(fromMain.precision(), 70U);
}

TEST(NumberAccess, MpfrOfIsTheFirstMemberOfTheBlock) {
    const number n(0.25, 64, false);
    // Code that casts a block to an MPFR pointer relies on the MPFR value standing first in it;
    // putting another member in front would break this.
    EXPECT_EQ(mpfrOf(n), reinterpret_cast<mpfr_ptr>(n.multipleValue()));
    EXPECT_EQ(mpfr_get_d(mpfrOf(n), MPFR_RNDN), 0.25);
}

struct MakeCase {
    const char* name;
    unsigned long precision;
    // Differs from `precision` only below 2 bits, where MPFR gets its 2.
    mpfr_prec_t mpfrPrecision;
    std::vector<long> held;  // sum of 2^e
};

class NumberMake : public ::testing::TestWithParam<MakeCase> {};

TEST_P(NumberMake, MultipleNumberFromMpfrRoundsAtItsPrecision) {
    const MakeCase& c = GetParam();
    // The sum needs 101 bits, so 300 hold it exactly and any rounding seen later comes from
    // makeMultipleNumber.
    Exact source(300);
    powerSum(source.get(), {0, -60, -100});  // 1 + 2^-60 + 2^-100
    const number n = kov::makeMultipleNumber(source.get(), c.precision);
    // This way of making a number gives multiple precision at any accepted width, even 20 or 0
    // bits, where the constructor without force would choose a double.
    EXPECT_TRUE(n.isMultiplePrecision());
    EXPECT_EQ(n.precision(), c.precision);
    EXPECT_EQ(mpfr_get_prec(mpfrOf(n)), c.mpfrPrecision);
    Exact expected;
    powerSum(expected.get(), c.held);
    EXPECT_TRUE(holds(n, expected.get()));
}

// At 80 bits the spacing above 1 is 2^-79, so 2^-60 is kept and 2^-100 rounds away. At 20 bits,
// and at the two bits behind precision 0, both small terms vanish and 1 remains.
INSTANTIATE_TEST_SUITE_P(
    Makes, NumberMake,
    ::testing::Values(MakeCase{"exactAt101", 101, 101, {0, -60, -100}},
                      MakeCase{"roundedAt80", 80, 80, {0, -60}},
                      MakeCase{"forcedAt20", 20, 20, {0}},
                      MakeCase{"twoBitsAt0", 0, 2, {0}}),
    caseName<MakeCase>);

}  // namespace
