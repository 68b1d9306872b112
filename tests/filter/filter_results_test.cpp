// Results of the five variants: against an independent model, the plain FIR formula, hand-worked
// fixed-point cases, continuation across calls, and the shapes of the outputs.
#include <gtest/gtest.h>

#include <random>

#include "support/plugin_calls.hpp"
#include "support/reference_filter.hpp"

namespace {

using namespace testing_support;

// Random multiples of 1/16 in [-4, 4), so that narrow quantizers round, saturate and wrap.
std::vector<Complex> randomValues(std::mt19937& random, size_t count, Kind kind) {
    // The bounds are inclusive, so values run from -64/16 = -4 to 63/16 = 3.9375. Sixteenths are
    // exact in a double, which lets the tests compare results with EXPECT_EQ and no tolerance.
    std::uniform_int_distribution<int> step(-64, 63);
    std::vector<Complex> values;
    for (size_t i = 0; i < count; ++i) {
        const double re = step(random) / 16.0;
        // A real value draws one number and a complex value two, so the kind also decides which
        // numbers the later draws from the same generator get.
        const double im = kind == Kind::complex ? step(random) / 16.0 : 0.0;
        values.emplace_back(re, im);
    }
    return values;
}

// `values` must already be in column-major order for `dims`. The real branch drops the imaginary
// parts and builds an array without imaginary data, which is what makes the input real.
kov::Array arrayOf(std::vector<int32_t> dims, const std::vector<Complex>& values, Kind kind) {
    return kind == Kind::complex ? doubles(dims, realsOf(values), imagsOf(values))
                                 : doubles(dims, realsOf(values));
}

// Copies one channel out of column-major data: with 7 rows, index 1 takes elements 7 to 13. The
// caller must keep rows * (index + 1) within the size; zero rows give an empty vector.
std::vector<Complex> column(const std::vector<Complex>& values, size_t rows, size_t index) {
    return {values.begin() + static_cast<long>(rows * index), values.begin() + static_cast<long>(rows * (index + 1))};
}

struct FormatSet {
    const char* multiplicand;
    const char* product;
    const char* sum;
};

const FormatSet narrowFormats[] = {
    {"fixed:6:3:round:saturate", "fixed:7:3:convergent:wrap", "fixed:7:3:floor:saturate"},
    {"fixed:5:2:nearest:wrap", "fixed:6:2:halfodd:symmetric", "fixed:6:2:fix:wrap"},
    {"float:8:4", "float:9:4:halfzero:saturate", "ufixed:6:3:ceil:zero"},
};

class VariantResults : public ::testing::TestWithParam<VariantKinds> {};

// Every variant, several lengths and channels: Y, ZF and the full sequence of quantize calls (which
// quantizer, value before and after) equal the model's.
TEST_P(VariantResults, MatchTheModelValueByValueAndCallByCall) {
    // One fixed seed feeds all formats and lengths in turn, so runs repeat, but adding a format or
    // length changes the data of every case after it.
    const VariantKinds kinds = GetParam();
    std::mt19937 random(12345);
    for (const FormatSet& formats : narrowFormats) {
        for (int L : {1, 2, 3, 4, 5, 8}) {
            SCOPED_TRACE(std::string(formats.sum) + " L=" + std::to_string(L));
            const size_t M = 7, N = 2;
            const auto b = randomValues(random, static_cast<size_t>(L), kinds.coefficient);
            const auto x = randomValues(random, M * N, kinds.signal);
            // A real ZI in a complex-state variant (all but RRC, which needs a complex one) for
            // odd L: its state gets zero imaginary parts.
            const bool realZi = kinds.state == Kind::real || (std::string(kinds.name) != "RRC" && L % 2 == 1);
            // For a complex-state variant other than RRC, L = 3 therefore starts from a real ZI
            // and L = 4 from a complex one.
            const Kind ziKind = realZi ? Kind::real : Kind::complex;
            const auto zi = randomValues(random, static_cast<size_t>(L) * N, ziKind);

            // The recording quantizers keep this address, so the log is declared before `call` and
            // is destroyed after it.
            std::vector<QuantizeRecord> moduleLog;
            Call call;
            call.numerator = arrayOf({1, L}, b, kinds.coefficient);
            call.x = arrayOf({int32_t(M), int32_t(N)}, x, kinds.signal);
            call.zi = arrayOf({L, int32_t(N)}, zi, ziKind);
            // Slots 3 to 5 take the multiplicand, product and sum quantizers, in that order. Only
            // these record, and their tags "m", "p" and "s" must match those the model writes, or
            // the log comparison fails.
            call.setQuantizers({kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                                std::make_shared<RecordingQuantizer>("m", &moduleLog, kov::makeQuantizer(formats.multiplicand)),
                                std::make_shared<RecordingQuantizer>("p", &moduleLog, kov::makeQuantizer(formats.product)),
                                std::make_shared<RecordingQuantizer>("s", &moduleLog, kov::makeQuantizer(formats.sum))});
            const auto outputs = call.run(2);

            std::vector<QuantizeRecord> modelLog;
            ReferenceFilter model(kinds, formats.multiplicand, formats.product, formats.sum, &modelLog);
            std::vector<Complex> expectedY, expectedZf;
            for (size_t n = 0; n < N; ++n) {
                // A private copy of this channel's ZI. The model advances it in place, so after
                // run() it holds the final state that is collected as the expected ZF.
                auto state = column(zi, static_cast<size_t>(L), n);
                const auto y = model.run(b, column(x, M, n), state);
                expectedY.insert(expectedY.end(), y.begin(), y.end());
                expectedZf.insert(expectedZf.end(), state.begin(), state.end());
            }
            EXPECT_EQ(complexValues(outputs[0].get()), expectedY);
            EXPECT_EQ(complexValues(outputs[1].get()), expectedZf);
            // The comparison depends on order. The model logs all of channel 0 before channel 1,
            // so working through the channels in another order fails here even when Y and ZF
            // agree.
            EXPECT_EQ(moduleLog, modelLog);
            // The kind of the outputs follows the variant's state, not the ZI passed in: with a
            // real ZI at odd L, a complex-state variant must still return imaginary data.
            const bool complexOut = kinds.state == Kind::complex;
            EXPECT_EQ(ulaHasImaginaryData(outputs[0].get()), complexOut);
            EXPECT_EQ(ulaHasImaginaryData(outputs[1].get()), complexOut);
        }
    }
}

// With `none` quantizers and integer data the arithmetic is exact, so Y must equal the plain
// antisymmetric FIR: y[m] = sum_k b[k] (s[k] - s[L-1-k]) + b[P] s[P] (odd L), where s[0] = x[m],
// s[j] = x[m-j] for j <= m and the initial state element j - m beyond; the first initial element
// never reaches Y.
TEST_P(VariantResults, NoneQuantizersGiveThePlainFirFormula) {
    const VariantKinds kinds = GetParam();
    std::mt19937 random(99);
    std::uniform_int_distribution<int> integer(-9, 9);
    // Integers in [-9, 9] keep every sum small: for L = 7 and real data, |y| is at most 3 * 9 * 18
    // + 9 * 9 = 567, so doubles hold the results exactly.
    auto draw = [&](Kind kind) { return Complex(integer(random), kind == Kind::complex ? integer(random) : 0); };
    for (int L = 1; L <= 7; ++L) {
        SCOPED_TRACE("L=" + std::to_string(L));
        const int M = 9;
        std::vector<Complex> b, x, zi;
        for (int i = 0; i < L; ++i) b.push_back(draw(kinds.coefficient));
        for (int i = 0; i < M; ++i) x.push_back(draw(kinds.signal));
        const Kind ziKind = kinds.state;
        for (int i = 0; i < L; ++i) zi.push_back(draw(ziKind));

        Call call;
        call.numerator = arrayOf({L, 1}, b, kinds.coefficient);
        call.x = arrayOf({M, 1}, x, kinds.signal);
        call.zi = arrayOf({L, 1}, zi, ziKind);
        call.setQuantizers("none", "none", "none");
        const auto outputs = call.run(2);

        // Element j of the delay line at sample m. For m = 1, j = 1 reads x[0] and j = 3 reads
        // zi[2]. The state branch needs j > m, so its index is at least 1.
        auto tap = [&](int m, int j) { return j <= m ? x[size_t(m - j)] : zi[size_t(j - m)]; };
        std::vector<Complex> expected;
        for (int m = 0; m < M; ++m) {
            Complex y = 0;
            // For L = 5 this pairs taps 0 and 4, then 1 and 3, leaving tap 2 for the next line.
            // Only b[0] to b[2] enter the result; b[3] and b[4] are random here, so a filter that
            // read them instead of negating the first half would fail.
            for (int k = 0; k < L / 2; ++k) y += b[size_t(k)] * (tap(m, k) - tap(m, L - 1 - k));
            if (L % 2 == 1) y += b[size_t(L / 2)] * tap(m, L / 2);
            expected.push_back(y);
        }
        EXPECT_EQ(complexValues(outputs[0].get()), expected);
    }
}

// Splitting a signal into two calls, ZF of the first as ZI of the second, equals one call bit for
// bit, the quantizers' counters included.
TEST_P(VariantResults, ContinuationAcrossCallsEqualsOneCall) {
    const VariantKinds kinds = GetParam();
    std::mt19937 random(7);
    const int L = 5, M = 12, N = 2;
    const Kind ziKind = kinds.state;
    const auto b = randomValues(random, L, kinds.coefficient);
    const auto x = randomValues(random, size_t(M * N), kinds.signal);
    const auto zi = randomValues(random, size_t(L * N), ziKind);
    const FormatSet formats = narrowFormats[0];

    // With a null `state` the call starts from the test's own `zi`; otherwise it gets a new array
    // built from the given one, complex mark included. The passed array is only read and stays
    // owned by the earlier call's outputs.
    auto runCall = [&](const std::vector<Complex>& signal, int rows, const HostArray* state,
                       const std::vector<std::shared_ptr<Quantizer>>& quantizers) {
        Call call;
        call.numerator = arrayOf({L, 1}, b, kinds.coefficient);
        call.x = arrayOf({rows, N}, signal, kinds.signal);
        call.zi = state ? kov::makeDoubleArray(kov::dimensions(state), kov::realPart(state), kov::imagPart(state),
                                               kov::isComplexMarked(state))
                        : arrayOf({L, N}, zi, ziKind);
        call.setQuantizers(quantizers);
        return call.run(2);
    };
    // Builds new quantizer objects each time. Counters live in the objects, so every split needs
    // its own set; a shared one would carry counts over from the splits before it.
    auto quantizerSet = [&] {
        return std::vector<std::shared_ptr<Quantizer>>{
            kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer("none"),
            kov::makeQuantizer(formats.multiplicand), kov::makeQuantizer(formats.product),
            kov::makeQuantizer(formats.sum)};
    };
    const auto whole = quantizerSet();
    const auto once = runCall(x, M, nullptr, whole);
    // Splits 0 and 12 make one of the calls empty, so that call has to hand the state through
    // unchanged. Split 1 is shorter than the state of 5, so part of the original ZI must survive
    // into the second call.
    for (int split : {0, 1, 4, 11, 12}) {
        SCOPED_TRACE("split at " + std::to_string(split));
        std::vector<Complex> first, second;
        for (int n = 0; n < N; ++n) {
            // The cut is by row inside each channel, not through the flat vector. With split 4,
            // `first` gets x[0..3] and x[12..15], and `second` gets the rest.
            for (int m = 0; m < M; ++m) (m < split ? first : second).push_back(x[size_t(n * M + m)]);
        }
        const auto parts = quantizerSet();
        const auto a = runCall(first, split, nullptr, parts);
        // Must run after the first call: it needs that call's ZF and the same `parts`, so that the
        // counters add up over both calls.
        const auto c = runCall(second, M - split, a[1].get(), parts);
        const auto yA = complexValues(a[0].get()), yC = complexValues(c[0].get());
        std::vector<Complex> joined;
        for (int n = 0; n < N; ++n) {
            // Each partial Y is column-major with its own row count, so the pieces are woven back
            // channel by channel. With split 4 the order is yA[0..3], yC[0..7], yA[4..7],
            // yC[8..15]; plain concatenation would mix the channels.
            joined.insert(joined.end(), yA.begin() + n * split, yA.begin() + (n + 1) * split);
            joined.insert(joined.end(), yC.begin() + n * (M - split), yC.begin() + (n + 1) * (M - split));
        }
        EXPECT_EQ(joined, complexValues(once[0].get()));
        EXPECT_EQ(complexValues(c[1].get()), complexValues(once[1].get()));
        // Covers the multiplicand, product and sum quantizers; slots 0 to 2 are `none` and are
        // left out.
        for (int q = 3; q < 6; ++q) EXPECT_EQ(parts[size_t(q)]->counter, whole[size_t(q)]->counter);
    }
}

// The variant's name becomes part of the test name, so GoogleTest needs it to be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(AllVariants, VariantResults, ::testing::ValuesIn(allVariants),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Hand-worked RRR cases with a 4-bit integer sum quantizer ([-8, 7]).
struct HandCase {
    const char* name;
    // One channel per case: `zi` and `zf` have as many elements as `b`, and `y` as many as `x`.
    std::vector<double> b, x, zi;
    const char* multiplicand;
    const char* sum;
    // In the expected ZF the newest sample stands at indexes 0 and 1 and the older ones move up: x
    // = 1 with zi = {9, 1, 1, 0, 0} gives {1, 1, 1, 1, 0}. The 9 is lost without touching y.
    std::vector<double> y, zf;
};

const HandCase handCases[] = {
    // s = (x, zi[1]) : 5 - 3 = 2; -5 - 5 = -10 saturates to -8; 6 - -5 = 11 saturates to 7.
    {"FoldSaturates", {1, -1}, {5, -5, 6}, {0, 3}, "none", "fixed:4:0", {2, -8, 7}, {6, 6}},
    // Taps 4, 4, then the middle tap -2: the running sum saturates at 7 before the middle tap,
    // giving 5 (a sum saturated only at the end would give 6).
    {"AccumulatorSaturatesPartWay", {4, 4, -2, 0, 0}, {1}, {9, 1, 1, 0, 0}, "none", "fixed:4:0", {5}, {1, 1, 1, 1, 0}},
    // The same with wrap: 4 + 4 = 8 wraps to -8, then -8 - 2 = -10 wraps to 6.
    {"AccumulatorWraps", {4, 4, -2, 0, 0}, {1}, {9, 1, 1, 0, 0}, "none", "fixed:4:0:floor:wrap", {6}, {1, 1, 1, 1, 0}},
    // L = 1: y = b0 * Qm(x); ties away from zero quantize the value, not the coefficient 0.5.
    {"MultiplicandRoundsTheValue", {0.5}, {2.5, -2.5, -1.5, 0.5}, {0}, "fixed:8:0:round", "none",
     {1.5, -1.5, -1, 0.5}, {0.5}},
    {"MultiplicandConvergentTies", {0.5}, {2.5, -2.5, -1.5, 0.5}, {0}, "fixed:8:0:convergent", "none",
     {1, -1, -1, 0}, {0.5}},
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// HandCase. It makes messages show the case's name instead of the object's bytes.
void PrintTo(const HandCase& hand, std::ostream* out) { *out << hand.name; }

class HandWorked : public ::testing::TestWithParam<HandCase> {};

TEST_P(HandWorked, GiveTheWorkedValues) {
    const HandCase& hand = GetParam();
    Call call;
    call.numerator = doubles({int32_t(hand.b.size()), 1}, hand.b);
    call.x = doubles({int32_t(hand.x.size()), 1}, hand.x);
    call.zi = doubles({int32_t(hand.zi.size()), 1}, hand.zi);
    // Products stay unquantized, so a worked value depends only on the multiplicand and sum
    // formats. With ties away from zero, 2.5 becomes 3 and y = 1.5; with convergent ties it
    // becomes 2 and y = 1.
    call.setQuantizers(hand.multiplicand, "none", hand.sum);
    const auto outputs = call.run(2);
    EXPECT_EQ(kov::realPart(outputs[0].get()), hand.y);
    // The state keeps samples as they came in: both multiplicand cases end on 0.5 and expect 0.5
    // here, although the product used 1 or 0.
    EXPECT_EQ(kov::realPart(outputs[1].get()), hand.zf);
}

INSTANTIATE_TEST_SUITE_P(Table, HandWorked, ::testing::ValuesIn(handCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Shapes of the outputs for the edge shapes of the inputs.
TEST(Shapes, EmptyNumeratorLeavesYZeroAndCallsNoQuantizer) {
    std::vector<QuantizeRecord> log;
    Call call;
    call.numerator = doubles({0, 0}, {});
    call.x = doubles({3, 2}, {1, 2, 3, 4, 5, 6});
    call.zi = doubles({0, 2}, {});
    auto recorder = [&](const char* who) { return std::make_shared<RecordingQuantizer>(who, &log); };
    // All six slots record, unlike in the variant tests, so the empty log at the end rules out a
    // call to any of them in either run.
    call.setQuantizers({recorder("1"), recorder("2"), recorder("3"), recorder("m"), recorder("p"), recorder("s")});
    for (int32_t nOutputs : {2, 3}) {
        SCOPED_TRACE(nOutputs);
        const auto outputs = call.run(nOutputs);
        EXPECT_EQ(kov::realPart(outputs[0].get()), std::vector<double>(6, 0.0));
        // The column count matters even with no elements: asking for a third output changes the
        // empty ZF from 0 by 2 to 0 by 4. That third output holds three zeros, as many as x has
        // rows.
        EXPECT_EQ(kov::dimensions(outputs[1].get()), (std::vector<int32_t>{0, nOutputs == 3 ? 4 : 2}));
        if (nOutputs == 3) {
            EXPECT_EQ(kov::realPart(outputs[2].get()), std::vector<double>(3, 0.0));
        }
    }
    EXPECT_TRUE(log.empty());
}

TEST(Shapes, NoSamplesReturnsTheInitialStateAsZf) {
    Call call;
    call.numerator = doubles({3, 1}, {1, 2, 3});
    call.x = doubles({0, 2}, {});
    // A single nonzero imaginary part, in the last element, must survive. The 0.5 does not fit the
    // integer format fixed:4:0, so the test also shows that the state is passed on without
    // quantizing.
    call.zi = doubles({3, 2}, {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 0.5});
    call.setQuantizers("fixed:4:0", "fixed:4:0", "fixed:4:0");
    const auto outputs = call.run(2);
    EXPECT_EQ(kov::dimensions(outputs[0].get()), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(complexValues(outputs[1].get()),
              (std::vector<Complex>{1, 2, 3, 4, 5, {6, 0.5}}));
}

TEST(Shapes, NoChannelsGivesAnSByZeroZf) {
    Call call;
    call.numerator = doubles({3, 1}, {1, 2, 3});
    call.x = doubles({5, 0}, {});
    call.zi = doubles({3, 0}, {});
    call.setQuantizers("none", "none", "none");
    // Even when one output is asked for, ZF is filled in at index 1; only index 2 stays null.
    const auto outputs = call.run(1);
    EXPECT_EQ(kov::dimensions(outputs[0].get()), (std::vector<int32_t>{5, 0}));
    EXPECT_EQ(kov::dimensions(outputs[1].get()), (std::vector<int32_t>{3, 0}));
    EXPECT_EQ(outputs[2], nullptr);
}

TEST(Shapes, RowAndColumnNumeratorsGiveTheSameResult) {
    std::vector<std::vector<double>> results;
    for (std::vector<int32_t> dims : {std::vector<int32_t>{1, 4}, std::vector<int32_t>{4, 1}}) {
        Call call;
        call.numerator = doubles(dims, {0.5, -0.25, 0.25, -0.5});
        call.x = doubles({4, 1}, {1, 2, 3, 4});
        call.zi = doubles({4, 1}, {0, 0, 0, 0});
        call.setQuantizers("fixed:8:4", "fixed:8:4", "fixed:8:4");
        // The temporary outputs live until the end of this statement, so the borrowed pointer is
        // valid while realPart reads it.
        results.push_back(kov::realPart(call.run(2)[0].get()));
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST(Shapes, NdSignalKeepsItsDimensionList) {
    std::vector<double> x(24);
    for (size_t i = 0; i < x.size(); ++i) x[i] = double(i);
    Call call;
    call.numerator = doubles({2, 1}, {1, -1});
    call.x = doubles({4, 2, 3}, x);
    // The dimensions after the first are flattened into 2 * 3 = 6 channels, each with its own
    // state column. Y keeps the three dimensions, while ZF stays two-dimensional.
    call.zi = doubles({2, 6}, std::vector<double>(12, 0.0));
    call.setQuantizers("none", "none", "none");
    const auto outputs = call.run(2);
    EXPECT_EQ(kov::dimensions(outputs[0].get()), (std::vector<int32_t>{4, 2, 3}));
    EXPECT_EQ(kov::dimensions(outputs[1].get()), (std::vector<int32_t>{2, 6}));
    // L = 2: y[m] = x[m] - x[m-1], with x[-1] = 0 in every channel.
    const auto y = kov::realPart(outputs[0].get());
    // x counts upward through memory, so neighbours in a channel differ by 1. The first sample of
    // channel 1 must give 4 - 0 = 4; state leaking from channel 0 would give 4 - 3 = 1.
    for (int n = 0; n < 6; ++n) {
        EXPECT_EQ(y[size_t(4 * n)], x[size_t(4 * n)]);
        for (int m = 1; m < 4; ++m) EXPECT_EQ(y[size_t(4 * n + m)], 1.0);
    }
}

TEST(Shapes, ComplexMarkWithoutImaginaryDataCountsAsReal) {
    Call call;
    // The last argument sets the complex mark while the imaginary part is left empty. All three
    // inputs are built this way, so neither data nor mark may turn the outputs complex.
    call.numerator = kov::makeDoubleArray(std::vector<int32_t>{2, 1}, std::vector<double>{1, -1}, {}, true);
    call.x = kov::makeDoubleArray(std::vector<int32_t>{3, 1}, std::vector<double>{1, 3, 6}, {}, true);
    call.zi = kov::makeDoubleArray(std::vector<int32_t>{2, 1}, std::vector<double>{0, 0}, {}, true);
    call.setQuantizers("none", "none", "none");
    const auto outputs = call.run(2);
    EXPECT_FALSE(ulaHasImaginaryData(outputs[0].get()));
    EXPECT_FALSE(kov::isComplexMarked(outputs[0].get()));
    EXPECT_EQ(kov::realPart(outputs[0].get()), (std::vector<double>{1, 2, 3}));
}

}  // namespace
