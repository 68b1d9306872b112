// Tests of the loader: opening plug-ins, calling them, and freeing every array a call made on
// every way the call can end. The support plug-in's modes are chosen by the input count.
#include "runtime/plugin.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <stdexcept>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "runtime/error.hpp"

namespace {

using kov::Array;

// Both paths are put together before any test runs, so the build has to define KOV_TEST_PLUGIN_DIR
// as a string literal naming the directory that holds the two libraries.
const std::string failingPluginPath = std::string(KOV_TEST_PLUGIN_DIR) + "/kov_failing_plugin.so";
const std::string noEntryPluginPath = std::string(KOV_TEST_PLUGIN_DIR) + "/kov_no_entry_plugin.so";

// Doubles are compared as bit patterns because == would call 0.0 and -0.0 equal and a NaN
// different from itself.
std::vector<uint64_t> bits(const std::vector<double>& values) {
    std::vector<uint64_t> result;
    for (double value : values) {
        result.push_back(std::bit_cast<uint64_t>(value));
    }
    return result;
}

// `count` borrowed 1-by-1 inputs, to select the plug-in's mode.
std::vector<Array> modeInputs(int count) {
    std::vector<Array> inputs;
    for (int i = 0; i < count; ++i) {
        // Input i holds 7.0 + i, so three inputs hold 7, 8 and 9. The distinct values let a test
        // tell afterwards that each input still has its own contents.
        inputs.push_back(kov::makeDoubleMatrix(1, 1, std::vector<double>{7.0 + i}));
    }
    return inputs;
}

// The pointers stay owned by `arrays`, which must outlive every use of the result.
std::vector<const HostArray*> borrowed(const std::vector<Array>& arrays) {
    std::vector<const HostArray*> pointers;
    for (const Array& array : arrays) {
        pointers.push_back(array.get());
    }
    return pointers;
}

// Catches only LoadError; another exception type leaves the helper and fails the test by itself.
// When nothing is thrown, the recorded failure is followed by an empty string, so the caller's
// text comparison fails as well.
template <class Load>
std::string loadErrorText(Load load) {
    try {
        load();
    } catch (const kov::LoadError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no LoadError raised";
    return {};
}

TEST(Loader, SuccessfulCallReturnsStoredOutputsAndFreesTheRest) {
    const kov::Plugin plugin(failingPluginPath);
    EXPECT_EQ(plugin.path(), failingPluginPath);
    // The live count is compared with this baseline rather than with zero, so arrays alive for
    // other reasons do not disturb the test.
    const int64_t before = kov::liveArrayCount();
    {
        // No inputs selects the mode that succeeds. One output is asked for, yet all three slots
        // the plug-in filled or skipped are expected back.
        std::vector<Array> outputs = plugin.call(1, {});
        ASSERT_EQ(outputs.size(), 3u);
        // The two outputs are alive; the array the plug-in kept nowhere is gone already.
        EXPECT_EQ(kov::liveArrayCount(), before + 2);

        ASSERT_NE(outputs[0], nullptr);
        EXPECT_EQ(kov::dimensions(outputs[0].get()), (std::vector<int32_t>{2, 3}));
        EXPECT_FALSE(ulaHasImaginaryData(outputs[0].get()));
        EXPECT_EQ(bits(kov::realPart(outputs[0].get())), bits({1, 2, 3, 4, 5, 6}));

        // A slot left unset stays in place as null, so the array stored at index 2 is not shifted
        // down to index 1.
        EXPECT_EQ(outputs[1], nullptr);

        ASSERT_NE(outputs[2], nullptr);
        EXPECT_EQ(kov::dimensions(outputs[2].get()), (std::vector<int32_t>{4, 2, 3}));
        // For an array with more than two dimensions the column count is the product of all
        // dimensions after the first: 4 by 2 by 3 gives 2 * 3 = 6.
        EXPECT_EQ(ulaGetN(outputs[2].get()), 6);
        std::vector<double> real(24), imag(24);
        for (size_t i = 0; i < real.size(); ++i) {
            real[i] = static_cast<double>(i);
            // The negation is done on the integer, where -0 is 0. Negating the double would give
            // -0.0 for i = 0, and the bit comparison would fail.
            imag[i] = static_cast<double>(-static_cast<int32_t>(i));  // as the plug-in: no -0
        }
        EXPECT_EQ(bits(kov::realPart(outputs[2].get())), bits(real));
        EXPECT_EQ(bits(kov::imagPart(outputs[2].get())), bits(imag));
    }
    EXPECT_EQ(kov::liveArrayCount(), before);
}

TEST(Loader, ArraysCreatedOutsideACallAreTheCallersOwn) {
    const int64_t before = kov::liveArrayCount();
    {
        const kov::Plugin plugin(failingPluginPath);
        Array own(ulaCreateDoubleMatrix(2, 2, 0));
        // The returned vector is a temporary, so its outputs are released at the end of this
        // statement. The one array counted below is therefore `own`.
        plugin.call(1, {});
        // The call's scope must not have taken (or freed) an array made before it.
        EXPECT_EQ(kov::liveArrayCount(), before + 1);
        ulaGetRealData(own.get())[3] = 1.5;
        EXPECT_EQ(std::bit_cast<uint64_t>(kov::realPart(own.get())[3]), std::bit_cast<uint64_t>(1.5));
    }
    EXPECT_EQ(kov::liveArrayCount(), before);
}

struct FailureCase {
    const char* name;
    int mode;                 // the plug-in's input count
    bool hostError;           // a kov::HostError (of any kind), or the plug-in's own std::runtime_error
    const char* message;
};

// gtest finds this by argument-dependent lookup and prints the case by name in its messages.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class LoaderFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(LoaderFailureTest, RaisesAndFreesEveryArrayOfTheCall) {
    const FailureCase& c = GetParam();
    const kov::Plugin plugin(failingPluginPath);
    // The inputs are made before the baseline is read, so any difference in the count afterwards
    // comes from the call alone.
    const std::vector<Array> inputs = modeInputs(c.mode);
    const int64_t before = kov::liveArrayCount();
    try {
        plugin.call(1, borrowed(inputs));
        ADD_FAILURE() << "the call succeeded";
    } catch (const std::runtime_error& error) {
        // The catch takes the common base class, and the dynamic_cast then tells a host error from
        // the plug-in's own exception, which has to arrive with its type and text unchanged.
        EXPECT_EQ(dynamic_cast<const kov::HostError*>(&error) != nullptr, c.hostError) << typeid(error).name();
        // Front ends tell running out of memory from the other host errors by its type.
        EXPECT_EQ(dynamic_cast<const kov::OutOfMemory*>(&error) != nullptr,
                  std::string(c.name) == "BadAllocBecomesOutOfMemory");
        EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_EQ(kov::liveArrayCount(), before);
    // The borrowed inputs are intact, even the one the plug-in stored as an output.
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(kov::realPart(inputs[i].get()), std::vector<double>{7.0 + static_cast<double>(i)});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LoaderFailureTest,
    testing::Values(
        FailureCase{"HostErrorAfterStoredOutput", 1, true, "failing plugin: deliberate error."},
        FailureCase{"BadAllocBecomesOutOfMemory", 2, true, "Out of memory."},
        FailureCase{"ForeignExceptionPassesThrough", 3, false, "failing plugin: foreign exception."},
        FailureCase{"OutputNotCreatedByTheCall", 4, true,
                    "The plug-in stored in output 1 an array it did not create during the call; "
                    "outputs must be new arrays."},
        FailureCase{"OneArrayInTwoOutputs", 5, true,
                    "The plug-in stored one array in outputs 0 and 1; each output must be a new array."}),
    [](const testing::TestParamInfo<FailureCase>& test) { return std::string(test.param.name); });

TEST(Loader, MissingFileQuotesPathAndReason) {
    const std::string path = "/nonexistent/kov/plugin.so";
    // The end of the expected text is the dynamic loader's own message in glibc's wording, so this
    // comparison depends on that C library.
    EXPECT_EQ(loadErrorText([&] { kov::Plugin plugin(path); }),
              "Cannot load plug-in \"" + path + "\": " + path +
                  ": cannot open shared object file: No such file or directory");
}

TEST(Loader, MissingEntryPointQuotesPathAndReason) {
    // Here the library itself opens; it is the symbol lookup that fails, and the loader's reason
    // for that is appended to the host's text.
    EXPECT_EQ(loadErrorText([] { kov::Plugin plugin(noEntryPluginPath); }),
              "Plug-in \"" + noEntryPluginPath + "\" has no entry point \"kovFunction\": " +
                  noEntryPluginPath + ": undefined symbol: kovFunction");
}

TEST(Loader, MovedPluginKeepsWorking) {
    kov::Plugin first(failingPluginPath);
    kov::Plugin second(std::move(first));
    EXPECT_EQ(second.path(), failingPluginPath);
    // The vector returned by the call lives until the end of the full expression, so its first
    // element can be tested in place.
    EXPECT_NE(second.call(1, {})[0], nullptr);
    try {
        first.call(1, {});
        ADD_FAILURE() << "a moved-from plug-in was called";
    } catch (const kov::HostError& error) {
        EXPECT_STREQ(error.what(), "The plug-in was moved away; load it again before calling it.");
    }
    kov::Plugin third(failingPluginPath);
    // The target already holds a loaded plug-in, so this covers assignment over something that has
    // to be let go first, unlike the move construction above.
    third = std::move(second);
    EXPECT_NE(third.call(1, {})[0], nullptr);
}

}  // namespace
