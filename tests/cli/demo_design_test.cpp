// Tests of the demo's filter design, test signals and SQNR.
#include "cli/demo.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>

namespace brovatil::cli {
namespace {

// Calls the demo's tap, signal and SQNR functions directly and judges the returned values. No test
// depends on another, since the inputs are built in place. Taps and decibel values are compared
// for exact equality, because the expected values follow from a symmetry or from the same
// arithmetic, while the generated signals are compared with a second run and held to bounds on
// their peak.
TEST(HilbertTransformer, IsExactlyAntisymmetricWithZerosAtEvenOffsets) {
    for (const Window window : {Window::hamming, Window::blackman}) {
        for (const int64_t length : {3, 5, 7, 31, 101}) {
            SCOPED_TRACE(testing::Message() << "length " << length << (window == Window::hamming ? " hamming" : " blackman"));
            const std::vector<double> h = hilbertTransformer(length, window);
            ASSERT_EQ(h.size(), static_cast<size_t>(length));
            const int64_t middle = (length - 1) / 2;
            for (int64_t n = 0; n < length; ++n) {
                const double value = h[static_cast<size_t>(n)];
                const double mirror = h[static_cast<size_t>(length - 1 - n)];
                // At the middle tap mirror and value are the same element, so this can hold there
                // only if it is zero.
                EXPECT_EQ(mirror, -value) << "n " << n;
                const int64_t k = n - middle;
                // For length 7 the middle is 3, so k runs from -3 to 3 and the zeros fall at n =
                // 1, 3 and 5.
                if (k % 2 == 0) {
                    EXPECT_EQ(value, 0.0) << "n " << n;
                } else if (window == Window::hamming || (n > 0 && n < length - 1)) {
                    // 2 / (pi k) has the sign of k; the window is positive inside its ends.
                    EXPECT_EQ(value < 0, k < 0) << "n " << n;
                    EXPECT_NE(value, 0.0) << "n " << n;
                }
            }
        }
    }
}

TEST(HilbertTransformer, ThreeTapsAreTheWindowedIdealResponse) {
    constexpr double pi = std::numbers::pi;
    // L = 3: k = -1, 0, 1; the window at its ends is 0.54 - 0.46 (Hamming) and 0 (Blackman).
    const std::vector<double> hamming = hilbertTransformer(3, Window::hamming);
    const double end = 2.0 / (pi * -1.0) * (0.54 - 0.46);
    EXPECT_EQ(hamming, (std::vector<double>{end, 0.0, -end}));
    const std::vector<double> blackman = hilbertTransformer(3, Window::blackman);
    // Bits are compared because -0.0 == 0.0 would let a negative zero pass.
    for (const double tap : blackman) EXPECT_EQ(std::bit_cast<uint64_t>(tap), 0u);  // +0 throughout
}

TEST(TestSignal, IsReproducibleBoundedAndSeeded) {
    for (const TestSignal kind : {TestSignal::sines, TestSignal::chirp}) {
        SCOPED_TRACE(kind == TestSignal::sines ? "sines" : "chirp");
        const GeneratedSignal first = testSignal(kind, 1000, 0.75, 42);
        const GeneratedSignal again = testSignal(kind, 1000, 0.75, 42);
        const GeneratedSignal other = testSignal(kind, 1000, 0.75, 43);
        ASSERT_EQ(first.values.size(), 1000u);
        EXPECT_EQ(first.values, again.values);
        EXPECT_EQ(first.description, again.description);
        EXPECT_NE(first.values, other.values);
        double peak = 0.0;
        for (double v : first.values) peak = std::max(peak, std::fabs(v));
        EXPECT_LE(peak, 0.75);
        EXPECT_GT(peak, 0.5);
    }
    EXPECT_NE(testSignal(TestSignal::sines, 10, 1, 1).description, testSignal(TestSignal::sines, 10, 1, 2).description);
}

TEST(SqnrDecibels, IsSignalPowerOverErrorPower) {
    // The second argument is the reference: its power is 4 + 4 = 8 and the errors 0.5 and -0.5
    // give 0.5, a ratio of 16 or about 12.04 dB.
    EXPECT_EQ(sqnrDecibels({2.5, 1.5}, {2.0, 2.0}), 10.0 * std::log10(8.0 / 0.5));
    EXPECT_EQ(sqnrDecibels({1.0, -3.0}, {1.0, -3.0}), INFINITY);
    EXPECT_EQ(sqnrDecibels({0.0, 0.0}, {1.0, 1.0}), 0.0);
}

}  // namespace
}  // namespace brovatil::cli
