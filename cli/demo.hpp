// The pieces of brovatil demo that need no plug-in: the filter design and the test signals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brovatil::cli {

enum class Window { hamming, blackman };
enum class TestSignal { sines, chirp };

// A windowed Hilbert transformer of odd length L >= 3: h[n] = 2 / (pi * k) for odd k = n - (L - 1) / 2,
// 0 for even k, times the window. The second half is the negated mirror of the first, so the
// coefficients are exactly antisymmetric: h[L - 1 - n] == -h[n].
std::vector<double> hilbertTransformer(int64_t length, Window window);

// A test signal of `samples` samples with peak magnitude at most `amplitude`, the same for the same
// seed on every platform. sines: three sines of equal amplitude at frequencies drawn from
// [0.05, 0.45] cycles per sample and random phases; chirp: a linear sweep from 0.02 to 0.48 cycles
// per sample with a random start phase.
struct GeneratedSignal {
    std::vector<double> values;
    std::string description;
};
GeneratedSignal testSignal(TestSignal kind, int64_t samples, double amplitude, uint64_t seed);

// Signal-to-noise ratio of `actual` against `reference` in dB: 10 log10(sum reference^2 /
// sum (actual - reference)^2); +inf when the two are equal.
double sqnrDecibels(const std::vector<double>& actual, const std::vector<double>& reference);

}  // namespace brovatil::cli
