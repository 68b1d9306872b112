// Which message a malformed call ends with: the first failing check decides.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>

#include "support/plugin_calls.hpp"

namespace {

using namespace testing_support;

// A valid RRR call of L = 3 on two channels of four samples.
Call validCall() {
    Call call;
    // A row on purpose: the numerator's orientation is free, only its three elements have to match
    // the three rows of ZI.
    call.numerator = doubles({1, 3}, {0.5, 0.25, -0.5});
    call.x = doubles({4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
    call.zi = doubles({3, 2}, {0, 0, 0, 0, 0, 0});
    call.setQuantizers("none", "none", "none");
    return call;
}

// One table row: a way to spoil the valid call and the message expected from it. The returned
// pointers own nothing and may point into the call or into extra, so both must stay alive until
// the plug-in has run.
struct ErrorCase {
    const char* name;
    int32_t nOutputs;
    // Changes the valid call and returns the inputs to pass.
    std::function<std::vector<const HostArray*>(Call&, kov::Array& extra)> inputs;
    // Compared in full with the reported error, so a change of wording in the plug-in has to be
    // made here too.
    const char* message;
};

// Index 0 is the numerator, 1 is X, 2 is ZI, and 3 to 8 are the quantizers. Only the returned list
// changes; the call keeps its own arrays, and the index isn't checked.
std::vector<const HostArray*> replaced(Call& call, size_t index, const HostArray* array) {
    std::vector<const HostArray*> all = call.inputs();
    all[index] = array;
    return all;
}

// Rows with two faults pin the order of the checks: input count before output count, matching
// columns before quantizers, and quantizers before the channel needed by trace mode.
const ErrorCase errorCases[] = {
    {"EightInputs", 2,
     [](Call& call, kov::Array&) {
         auto all = call.inputs();
         all.pop_back();
         return all;
     },
     "Incorrect number of inputs."},
    {"TenInputs", 2,
     [](Call& call, kov::Array&) {
         // Repeats the last quantizer, so the extra input is valid in itself and only the count is
         // wrong.
         auto all = call.inputs();
         all.push_back(all.back());
         return all;
     },
     "Incorrect number of inputs."},
    {"TenInputsFourOutputs", 4,
     [](Call& call, kov::Array&) {
         auto all = call.inputs();
         all.push_back(all.back());
         return all;
     },
     "Incorrect number of inputs."},
    {"FourOutputs", 4, [](Call& call, kov::Array&) { return call.inputs(); }, "Too many outputs."},
    {"ColumnMismatch", 2,
     [](Call& call, kov::Array& extra) {
         // Three rows still match L = 3, so only the columns differ, 3 against 2. Storing the
         // array in extra keeps it alive after the lambda returns.
         extra = doubles({3, 3}, std::vector<double>(9, 0.0));
         return replaced(call, 2, extra.get());
     },
     "Dimensions of X and ZI must match."},
    {"ColumnMismatchBeforeBadQuantizer", 2,
     [](Call& call, kov::Array& extra) {
         extra = doubles({3, 3}, std::vector<double>(9, 0.0));
         auto all = replaced(call, 2, extra.get());
         all[5] = call.x.get();
         return all;
     },
     "Dimensions of X and ZI must match."},
    {"DoubleAsQuantizer3", 2, [](Call& call, kov::Array&) { return replaced(call, 3, call.x.get()); },
     "This parameter must be a quantizer."},
    {"DoubleAsQuantizer4", 2, [](Call& call, kov::Array&) { return replaced(call, 4, call.x.get()); },
     "This parameter must be a quantizer."},
    {"DoubleAsQuantizer5", 2, [](Call& call, kov::Array&) { return replaced(call, 5, call.x.get()); },
     "This parameter must be a quantizer."},
    {"DoubleAsQuantizer6", 2, [](Call& call, kov::Array&) { return replaced(call, 6, call.x.get()); },
     "This parameter must be a quantizer."},
    {"DoubleAsQuantizer7", 2, [](Call& call, kov::Array&) { return replaced(call, 7, call.x.get()); },
     "This parameter must be a quantizer."},
    {"DoubleAsQuantizer8", 2, [](Call& call, kov::Array&) { return replaced(call, 8, call.x.get()); },
     "This parameter must be a quantizer."},
    {"ObjectOfOtherClass", 2,
     [](Call& call, kov::Array& extra) {
         // Holds a real quantizer under a foreign class name, so the class name alone must cause
         // the refusal.
         extra = kov::makeQuantizerArray(kov::makeQuantizer("none"), "some.other.class");
         return replaced(call, 6, extra.get());
     },
     "This parameter must be a quantizer."},
    {"QuantizerClassWithoutObject", 2,
     [](Call& call, kov::Array& extra) {
         extra = kov::makeEmptyObjectArray("quantum.quantizer");
         return replaced(call, 8, extra.get());
     },
     "This parameter must be a quantizer."},
    {"QuantizerAsSignal", 2,
     [](Call& call, kov::Array&) { return replaced(call, 1, call.quantizerArrays[0].get()); },
     // One element and one column: the column check passes only with a one-column ZI.
     "Dimensions of X and ZI must match."},
    {"QuantizerAsNumerator", 2,
     [](Call& call, kov::Array&) { return replaced(call, 0, call.quantizerArrays[0].get()); },
     "brovatil: numerator, X and ZI must be double arrays."},
    {"QuantizerAsState", 2,
     [](Call& call, kov::Array& extra) {
         // X gets a single column because the quantizer array standing in for ZI counts as one.
         // With the two-column X the column check would decide first.
         extra = doubles({4, 1}, {1, 2, 3, 4});
         auto all = replaced(call, 1, extra.get());
         all[2] = call.quantizerArrays[0].get();
         return all;
     },
     "brovatil: numerator, X and ZI must be double arrays."},
    {"StateLengthDiffers", 2,
     [](Call& call, kov::Array& extra) {
         // Two columns match X, leaving the state length, 4 against 3, as the only fault.
         extra = doubles({4, 2}, std::vector<double>(8, 0.0));
         return replaced(call, 2, extra.get());
     },
     "brovatil: length(zi) must be equal to length(numerator)."},
    {"StateLengthDiffersInTrace", 3,
     [](Call& call, kov::Array& extra) {
         extra = doubles({2, 2}, std::vector<double>(4, 0.0));
         return replaced(call, 2, extra.get());
     },
     "brovatil: length(zi) must be equal to length(numerator)."},
    {"StateLengthDiffersWithoutChannels", 2,
     [](Call& call, kov::Array& extra) {
         // X is exchanged before replaced() collects the pointers, otherwise the list would refer
         // to the old one. Both arrays have 0 columns, so the column check passes even though the
         // state length is 5 against 3.
         call.x = doubles({4, 0}, {});
         extra = doubles({5, 0}, {});
         return replaced(call, 2, extra.get());
     },
     ""},
    {"StateLengthDiffersWithoutSamplesInTrace", 3,
     [](Call& call, kov::Array& extra) {
         // Two columns on both sides, but no samples, while the state length is 5 against 3.
         call.x = doubles({0, 2}, {});
         extra = doubles({5, 2}, std::vector<double>(10, 0.0));
         return replaced(call, 2, extra.get());
     },
     ""},
    {"TraceWithoutChannels", 3,
     [](Call& call, kov::Array& extra) {
         // ZI keeps the right length of 3, so the missing channel is the only fault.
         call.x = doubles({4, 0}, {});
         extra = doubles({3, 0}, {});
         return replaced(call, 2, extra.get());
     },
     "brovatil: trace mode needs at least one channel."},
    {"TraceWithoutChannelsAfterQuantizerCheck", 3,
     [](Call& call, kov::Array& extra) {
         // Two faults, no channels and a double array in slot 7; the quantizer message has to win.
         call.x = doubles({4, 0}, {});
         extra = doubles({3, 0}, {});
         auto all = replaced(call, 2, extra.get());
         all[7] = call.numerator.get();
         return all;
     },
     "This parameter must be a quantizer."},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ErrorCase. Without it, a failure would print the struct's raw bytes.
void PrintTo(const ErrorCase& errorCase, std::ostream* out) { *out << errorCase.name; }

// The instantiation below registers these cases as Table/CallErrors, which keeps them apart from
// the plain CallErrors tests.
class CallErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CallErrors, FirstFailingCheckDecidesTheMessage) {
    const ErrorCase& errorCase = GetParam();
    // Each case spoils its own fresh call. The call and extra are declared ahead of the pointer
    // list and outlive its use in errorOf.
    Call call = validCall();
    kov::Array extra;
    const std::vector<const HostArray*> inputs = errorCase.inputs(call, extra);
    EXPECT_EQ(errorOf(errorCase.nOutputs, inputs), errorCase.message);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CallErrors, ::testing::ValuesIn(errorCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(CallErrors, QuantizersAfterTheFirstNonQuantizerAreNotExamined) {
    // A recording quantizer in slot 8 behind a bad slot 3 is never reached: nothing is quantized,
    // and the message is the quantizer message.
    std::vector<QuantizeRecord> log;
    Call call = validCall();
    call.setQuantizers({kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                        kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                        std::make_shared<RecordingQuantizer>("s", &log)});
    auto inputs = call.inputs();
    // Spoils only the pointer list; the recording quantizer remains in slot 8, where any use would
    // leave an entry in the log.
    inputs[3] = call.x.get();
    EXPECT_EQ(errorOf(2, inputs), "This parameter must be a quantizer.");
    EXPECT_TRUE(log.empty());
}

TEST(CallErrors, EveryQuantizerClassNameIsAccepted) {
    for (const char* className : kov::quantizerClassNames) {
        SCOPED_TRACE(className);
        Call call = validCall();
        call.setQuantizers({kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                            kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer("none")},
                           className);
        EXPECT_EQ(errorOf(2, call.inputs()), "");
    }
}

// The six quantizer inputs of one call under different accepted names, in each rotation of the
// list: every input is checked against every name, whichever name the input before it had.
TEST(CallErrors, QuantizerClassNamesMayDifferWithinACall) {
    const size_t names = std::size(kov::quantizerClassNames);
    for (size_t shift = 0; shift < names; ++shift) {
        SCOPED_TRACE(shift);
        Call call = validCall();
        std::vector<kov::Array> arrays;
        auto inputs = call.inputs();
        // Neighbouring slots take neighbouring names, wrapping at the end of the list. Over all
        // shifts each slot meets each name once. The arrays vector owns what the raw pointers
        // refer to until errorOf returns.
        for (size_t slot = 3; slot < 9; ++slot) {
            const char* className = kov::quantizerClassNames[(slot + shift) % names];
            arrays.push_back(kov::makeQuantizerArray(kov::makeQuantizer("none"), className));
            inputs[slot] = arrays.back().get();
        }
        EXPECT_EQ(errorOf(2, inputs), "");
    }
}

}  // namespace
