// The working precision of a call and the number defaults it leaves behind.
#include <gtest/gtest.h>

#include <cmath>

#include "support/plugin_calls.hpp"

namespace {

using namespace testing_support;

// A quantizer that leaves values alone and needs a given precision.
class PrecisionOnly final : public Quantizer {
public:
    explicit PrecisionOnly(uint32_t needed) : Quantizer(needed) {}
    void quantize(number*) override {}
};

std::vector<std::shared_ptr<Quantizer>> withPrecisions(std::vector<uint32_t> precisions) {
    std::vector<std::shared_ptr<Quantizer>> quantizers;
    for (uint32_t p : precisions) quantizers.push_back(std::make_shared<PrecisionOnly>(p));
    return quantizers;
}

Call smallCall() {
    Call call;
    call.numerator = doubles({2, 1}, {1, -1});
    call.x = doubles({2, 1}, {1, 2});
    call.zi = doubles({2, 1}, {0, 0});
    return call;
}

TEST(WorkingPrecision, IsTheLargestOfTheSixAndStaysTheDefault) {
    Call call = smallCall();
    call.setQuantizers(withPrecisions({16, 40, 24, 32, 32, 8}));
    call.run(2);
    EXPECT_EQ(number::getDefaultPrecision(), 40u);
    EXPECT_FALSE(number::getDefaultForceMultiplePrecision());
    call.setQuantizers(withPrecisions({1, 2, 3, 4, 5, 70}));
    call.run(2);
    EXPECT_EQ(number::getDefaultPrecision(), 70u);
    number::setDefaultPrecision(53, false);
}

TEST(WorkingPrecision, ComparesUnsigned) {
    // 2^31 is the largest when compared unsigned; the number class refuses it at the first
    // conversion.
    Call call = smallCall();
    call.setQuantizers(withPrecisions({16, 0x80000000u, 24, 32, 32, 8}));
    EXPECT_EQ(errorOf(2, call.inputs()),
              "number: precision of 2147483648 bits exceeds the supported maximum of 65536 bits.");
    number::setDefaultPrecision(53, false);
}

// y[0] = b0 (x0 - zi2) + b1 zi1 with b0 = x0 = 1 + 2^-30, b1 = -1, zi1 = 1 + 2^-29: exactly 2^-60,
// which doubles round away to 0.
Call cancellingCall(uint32_t precision) {
    const double a = 1 + std::ldexp(1.0, -30);
    Call call;
    call.numerator = doubles({3, 1}, {a, -1, -a});
    call.x = doubles({1, 1}, {a});
    call.zi = doubles({3, 1}, {0, 1 + std::ldexp(1.0, -29), 0});
    call.setQuantizers(withPrecisions({precision, 0, 0, 0, 0, 0}));
    return call;
}

double firstOutput(const Call& call) { return kov::realPart(call.run(2)[0].get())[0]; }

TEST(WorkingPrecision, WideQuantizersRunInMultiplePrecision) {
    number::setDefaultPrecision(53, false);
    EXPECT_EQ(firstOutput(cancellingCall(53)), 0.0);
    EXPECT_EQ(firstOutput(cancellingCall(80)), std::ldexp(1.0, -60));
    number::setDefaultPrecision(53, false);
}

TEST(WorkingPrecision, PreviousDefaultShapesTheNextNumerator) {
    // The numerator array is built before the call installs its own working precision: after a
    // call at 80 bits, a 53-bit call still multiplies with 80-bit coefficients; the call after it
    // is back to doubles.
    number::setDefaultPrecision(53, false);
    firstOutput(cancellingCall(80));
    EXPECT_EQ(firstOutput(cancellingCall(53)), std::ldexp(1.0, -60));
    EXPECT_EQ(firstOutput(cancellingCall(53)), 0.0);
    number::setDefaultPrecision(53, false);
}

TEST(WorkingPrecision, EmptyInputsStillInstallIt) {
    Call call;
    call.numerator = doubles({0, 0}, {});
    call.x = doubles({0, 0}, {});
    call.zi = doubles({0, 0}, {});
    call.setQuantizers(withPrecisions({0, 0, 0, 0, 0, 99}));
    call.run(2);
    EXPECT_EQ(number::getDefaultPrecision(), 99u);
    number::setDefaultPrecision(53, false);
}

TEST(WorkingPrecision, SecondCallUsesOnlyItsOwnQuantizers) {
    std::vector<QuantizeRecord> first, second;
    Call call = smallCall();
    auto recordingSet = [](std::vector<QuantizeRecord>* log) {
        return std::vector<std::shared_ptr<Quantizer>>{
            kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer("none"),
            std::make_shared<RecordingQuantizer>("m", log), std::make_shared<RecordingQuantizer>("p", log),
            std::make_shared<RecordingQuantizer>("s", log)};
    };
    call.setQuantizers(recordingSet(&first));
    call.run(2);
    const size_t firstCount = first.size();
    call.setQuantizers(recordingSet(&second));
    call.run(2);
    EXPECT_EQ(first.size(), firstCount);
    EXPECT_EQ(second.size(), firstCount);
}

}  // namespace
