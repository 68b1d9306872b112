// Tests of the command's block runner: shape checks, its own quantization steps, overflow
// locations, the plug-in search, and block chaining through the real plug-in.
#include "cli/filter_run.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "cli/plugin_locator.hpp"

namespace brovatil::cli {
namespace {

// Exercises the steps around a filter call, first with small arrays built in memory and then
// through the loaded plug-in. The first tests cover shape errors, rounding with its counters, the
// summary of overflow counts and the order in which a plug-in path is chosen. The chaining tests
// run one fixed input in a single block and again in smaller blocks, and require the same bits,
// because state and counters must carry over from block to block. Quantizers hold running
// statistics, so each run that is compared gets a new set.
NumericArray matrix(int64_t rows, int64_t columns, std::vector<double> values, std::vector<double> imag = {}) {
    NumericArray array;
    array.rows = rows;
    array.columns = columns;
    array.real = std::move(values);
    // The flag is read from imag before the next line moves it away; after the move the vector
    // would be empty and the array would look real.
    array.complex = !imag.empty();
    array.imag = std::move(imag);
    return array;
}

// A shape with a zero side, such as 0 by 2, holds no values but keeps its other side, which the
// shape checks report on.
NumericArray zerosOf(int64_t rows, int64_t columns) {
    return matrix(rows, columns, std::vector<double>(static_cast<size_t>(rows * columns), 0.0));
}

std::vector<uint64_t> bits(const std::vector<double>& values) {
    std::vector<uint64_t> result;
    for (double v : values) result.push_back(std::bit_cast<uint64_t>(v));
    return result;
}

TEST(CheckShapes, RefusesWhatThePlugInCannotTakeNamingTheFile) {
    struct Case {
        const char* name;
        FilterInput input;
        std::string message;  // empty: accepted
    };
    const auto input = [](NumericArray b, NumericArray x, std::optional<NumericArray> zi) {
        FilterInput result;
        result.numerator = std::move(b);
        result.signal = std::move(x);
        result.zi = std::move(zi);
        return result;
    };
    // A numerator may lie in a row or a column, and the state may be absent. When it is present it
    // needs one row per coefficient and one column per channel, so 3 taps and 2 channels take 3 by
    // 2.
    const std::vector<Case> cases = {
        {"ColumnNumerator", input(zerosOf(3, 1), zerosOf(5, 2), zerosOf(3, 2)), ""},
        {"RowNumerator", input(zerosOf(1, 3), zerosOf(5, 2), std::nullopt), ""},
        {"EmptyNumerator", input(zerosOf(0, 0), zerosOf(5, 2), zerosOf(0, 2)),
         "b.npy: holds no coefficients; expected a vector of at least one coefficient"},
        {"NoSamples", input(zerosOf(3, 1), zerosOf(0, 2), std::nullopt),
         "x.npy: holds no samples; expected a signal of at least one sample (row)"},
        {"EmptyCsvSignal", input(zerosOf(3, 1), zerosOf(0, 0), std::nullopt),
         "x.npy: holds no samples; expected a signal of at least one sample (row)"},
        {"NoChannels", input(zerosOf(3, 1), zerosOf(5, 0), std::nullopt),
         "x.npy: signal of 5 by 0 elements has no channels; expected at least one channel (column)"},
        {"StateOfOneChannelForOneTap", input(zerosOf(1, 1), zerosOf(5, 1), zerosOf(2, 1)),
         "zi.npy: initial state of 2 by 1 elements; expected 1 by 1 (the 1 coefficient of b.npy by the 1 channel "
         "of x.npy)"},
        {"MatrixNumerator", input(zerosOf(2, 2), zerosOf(5, 1), std::nullopt),
         "b.npy: coefficients of 2 by 2 elements; expected a vector (one row or one column)"},
        {"StateTooShort", input(zerosOf(3, 1), zerosOf(5, 2), zerosOf(2, 2)),
         "zi.npy: initial state of 2 by 2 elements; expected 3 by 2 (the 3 coefficients of b.npy by the 2 channels "
         "of x.npy)"},
        {"StateOfOtherChannels", input(zerosOf(3, 1), zerosOf(5, 2), zerosOf(3, 1)),
         "zi.npy: initial state of 3 by 1 elements; expected 3 by 2 (the 3 coefficients of b.npy by the 2 channels "
         "of x.npy)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message.empty()) {
            EXPECT_NO_THROW(checkShapes(c.input, {"b.npy", "x.npy", "zi.npy"}));
            continue;
        }
        try {
            checkShapes(c.input, {"b.npy", "x.npy", "zi.npy"});
            // FAIL returns from the test function, so the cases after one that raises no error are
            // not run.
            FAIL() << "no error";
        } catch (const FileError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(QuantizeValues, RoundsBothPartsAndCountsEveryCall) {
    const auto quantizer = kov::makeQuantizer("fixed:4:2");  // k / 4 for k in [-8, 7], floor, saturate
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    NumericArray values = matrix(2, 2, {0.3, -0.3, 5.0, nan}, {1.0, -2.25, 0.0, -9.0});
    quantizeValues(values, *quantizer);
    // 0.3 is 1.2 quarters and floors to 1, giving 0.25; -0.3 is -1.2 quarters and floors to -2,
    // giving -0.5. 5.0 saturates at the largest code, 7 / 4 = 1.75, and NaN becomes +0.
    EXPECT_EQ(bits(values.real), bits({0.25, -0.5, 1.75, 0.0}));
    // -2.25 is code -9, one below the least code -8, so like -9.0 it saturates at -2.0.
    EXPECT_EQ(bits(values.imag), bits({1.0, -2.0, 0.0, -2.0}));
    const kov::QuantizerStatistics& statistics = quantizer->statistics();
    // Four real and four imaginary parts make eight operations.
    EXPECT_EQ(statistics.operations, 8u);
    EXPECT_EQ(statistics.overflows, 4u);  // -2.25 (floors to -2.5), 5, NaN, -9
    // The two directions add up to 3 of the 4 overflows: NaN counts as an overflow but has no sign
    // to file it under.
    EXPECT_EQ(statistics.positiveOverflows, 1u);
    EXPECT_EQ(statistics.negativeOverflows, 2u);
}

TEST(LocateOverflows, FindsFirstCountAndWorstSample) {
    struct Case {
        const char* name;
        std::vector<double> counts;
        OverflowLocation expected;
    };
    // Expected values are samples with overflow, total, first sample, worst sample and worst
    // count, with -1 for no such sample. In the third case samples 2, 4 and 5 overflow 2 + 3 + 3 =
    // 8 times, and the tie at 3 goes to the earlier sample 4.
    const std::vector<Case> cases = {
        {"None", {0, 0, 0}, {0, 0, -1, -1, 0}},
        {"Empty", {}, {0, 0, -1, -1, 0}},
        {"FirstOfTheWorstWins", {0, 0, 2, 0, 3, 3, 0}, {3, 8, 2, 4, 3}},
        {"AtTheStart", {1, 0, 0}, {1, 1, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OverflowLocation where =
            locateOverflows(matrix(static_cast<int64_t>(c.counts.size()), 1, c.counts));
        EXPECT_EQ(where.samplesWithOverflow, c.expected.samplesWithOverflow);
        EXPECT_EQ(where.totalOverflows, c.expected.totalOverflows);
        EXPECT_EQ(where.firstSample, c.expected.firstSample);
        EXPECT_EQ(where.worstSample, c.expected.worstSample);
        EXPECT_EQ(where.worstCount, c.expected.worstCount);
    }
}

TEST(LocatePlugin, OptionThenEnvironmentThenSearch) {
    // The caller's environment may already name a plug-in, which would decide the later lookups.
    unsetenv("BROVATIL_PLUGIN");
    EXPECT_EQ(locatePlugin("/x/given.so"), "/x/given.so");
    setenv("BROVATIL_PLUGIN", "/x/from_environment.so", 1);
    EXPECT_EQ(locatePlugin(""), "/x/from_environment.so");
    EXPECT_EQ(locatePlugin("/x/given.so"), "/x/given.so");
    // A variable that is set but empty must count as unset, so the lookup below goes on to the
    // candidates.
    setenv("BROVATIL_PLUGIN", "", 1);
    const std::vector<std::string> candidates = pluginCandidates();
    ASSERT_GE(candidates.size(), 3u);
    // This test runs from bin/ of the build tree, whose lib/ holds the plug-in.
    const std::filesystem::path binDirectory = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(candidates[0], (binDirectory.parent_path() / "lib" / "brovatil.so").string());
    EXPECT_EQ(candidates[1], (binDirectory.parent_path() / "lib" / "brovatil" / "brovatil.so").string());
    if (std::filesystem::exists(candidates[0])) {
        EXPECT_EQ(locatePlugin(""), candidates[0]);
    }
    unsetenv("BROVATIL_PLUGIN");
}

class BlockChaining : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the plug-in is not loaded and the test body does not
        // run. This is why plugin_ is an optional filled here and not a plain member.
        if (!std::filesystem::exists(KOV_PLUGIN_PATH)) GTEST_SKIP() << "no plug-in at " << KOV_PLUGIN_PATH;
        plugin_.emplace(KOV_PLUGIN_PATH);
    }
    // Returns a new set on each call, so its counters start from zero. The formats are narrow
    // enough for the input below to overflow, which gives the count comparisons something to
    // compare.
    static QuantizerSet narrowQuantizers() {
        return QuantizerSet::fromTexts({"fixed:16:15", "fixed:12:11", "fixed:10:9:nearest", "fixed:10:8:convergent",
                                        "fixed:14:12:round:wrap", "fixed:12:11"},
                                       "embedded.quantizer");
    }
    static FilterInput input(int64_t blockSize) {
        FilterInput result;
        result.numerator = matrix(5, 1, {0.5, -0.25, 0.125, 0.25, -0.5});
        std::vector<double> re, im;
        // The values depend on i alone, so every call gives the same signal whatever the block
        // size: 37 samples in 2 channels, 74 complex values.
        for (int i = 0; i < 2 * 37; ++i) {
            re.push_back(std::sin(0.7 * i) * 0.95);
            im.push_back(std::cos(1.3 * i) * 0.6);
        }
        result.signal = matrix(37, 2, re, im);
        result.zi = matrix(5, 2, {0.1, 0.2, 0.3, 0.4, 0.5, -0.1, -0.2, -0.3, -0.4, -0.5});
        result.blockSize = blockSize;
        return result;
    }
    std::optional<kov::Plugin> plugin_;
};

TEST_F(BlockChaining, FilterGivesTheSameBitsAndCountsForEveryBlockSize) {
    const QuantizerSet whole = narrowQuantizers();
    const FilterOutput reference = filterInBlocks(*plugin_, whole, input(37));
    // Without an overflow in the sums, equal overflow counts for that role would prove nothing
    // about how they are kept across blocks.
    ASSERT_GT(whole[QuantizerSet::sum].statistics().overflows, 0u);
    // 37 samples leave a short last block of 1, 2 and 1 samples for sizes 2, 5 and 36, while 1000
    // exceeds the signal and must act as one block.
    for (const int64_t blockSize : {1, 2, 5, 36, 1000}) {
        SCOPED_TRACE(blockSize);
        // A set shared between passes would add each pass's counts to those of the one before.
        const QuantizerSet quantizers = narrowQuantizers();
        const FilterOutput output = filterInBlocks(*plugin_, quantizers, input(blockSize));
        EXPECT_EQ(bits(output.y.real), bits(reference.y.real));
        EXPECT_EQ(bits(output.y.imag), bits(reference.y.imag));
        EXPECT_EQ(bits(output.zf.real), bits(reference.zf.real));
        EXPECT_EQ(bits(output.zf.imag), bits(reference.zf.imag));
        for (int role = 0; role < QuantizerSet::count; ++role) {
            EXPECT_EQ(quantizers.quantizers[role]->statistics().overflows,
                      whole.quantizers[role]->statistics().overflows);
            EXPECT_EQ(quantizers.quantizers[role]->statistics().operations,
                      whole.quantizers[role]->statistics().operations);
        }
    }
}

// The history as the trace hands it out, block by block, joined.
struct CollectedHistory {
    int64_t columns = 0;
    std::vector<double> real, imag;
    // The returned function keeps a pointer to this object, so the object must stay in place and
    // outlive the trace that calls it.
    HistorySink sink() {
        return [this](const NumericArray& block) {
            columns += block.columns;
            real.insert(real.end(), block.real.begin(), block.real.end());
            imag.insert(imag.end(), block.imag.begin(), block.imag.end());
        };
    }
};

TEST_F(BlockChaining, TraceGivesTheSameHistoryAndCountsForEveryBlockSize) {
    CollectedHistory reference;
    const TraceOutput whole = traceInBlocks(*plugin_, narrowQuantizers(), input(37), {}, reference.sink());
    // The history has one column more than the 37 samples. In the block runs below the joined
    // total must still be 38, so the column where two blocks meet may be handed out once only.
    ASSERT_EQ(reference.columns, 38);
    for (const int64_t blockSize : {1, 3, 36}) {
        SCOPED_TRACE(blockSize);
        CollectedHistory history;
        const TraceOutput output = traceInBlocks(*plugin_, narrowQuantizers(), input(blockSize), {}, history.sink());
        EXPECT_EQ(bits(output.y.real), bits(whole.y.real));
        EXPECT_EQ(bits(output.y.imag), bits(whole.y.imag));
        EXPECT_EQ(history.columns, 38);
        EXPECT_EQ(bits(history.real), bits(reference.real));
        EXPECT_EQ(bits(history.imag), bits(reference.imag));
        EXPECT_EQ(bits(output.stepCounts.real), bits(whole.stepCounts.real));
    }
}

TEST(TraceBlockSize, KeepsABlocksHistoryWithinItsBudget) {
    struct Case {
        int64_t requested, filterLength, expected;
    };
    // The expected size is the largest with taps * (block + 1) within 2^20, capped by the request
    // and at least 1. For 31 taps, 1048576 / 31 is 33825 rounded down, less one is 33824; for 2001
    // taps it is 524 - 1 = 523. With 2^20 taps the result would be 0, so 1 is used.
    for (const Case& c : std::vector<Case>{{65536, 31, 33824},
                                           {100, 31, 100},
                                           {65536, 2001, 523},
                                           {65536, 1 << 20, 1},
                                           {65536, 1 << 22, 1},
                                           {7, 1, 7}}) {
        SCOPED_TRACE(std::to_string(c.requested) + " samples, " + std::to_string(c.filterLength) + " taps");
        const int64_t block = traceBlockSize(c.requested, c.filterLength);
        EXPECT_EQ(block, c.expected);
        // A block of one sample is exempt because it cannot be made smaller, even where its
        // history exceeds the budget.
        EXPECT_TRUE(block == 1 || c.filterLength * (block + 1) <= int64_t{1} << 20);
    }
}

}  // namespace
}  // namespace brovatil::cli
