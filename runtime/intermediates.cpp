// The real filter's tap steps, recomputed one quantize call at a time with overflow flags.
#include "runtime/intermediates.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kov {
namespace {

// Applies a quantizer and reports whether this call overflowed.
bool quantizeNoting(FormatQuantizer& quantizer, number& value) {
    const uint64_t before = quantizer.statistics().overflows;
    quantizer.quantize(&value);
    return quantizer.statistics().overflows != before;
}

}  // namespace

std::vector<IntermediateStep> traceIntermediates(std::span<const double> b, std::span<const double> x,
                                                 std::span<const double> zi, const IntermediateFormats& formats,
                                                 int64_t first, int64_t last) {
    const auto length = static_cast<int64_t>(b.size());
    const auto samples = static_cast<int64_t>(x.size());
    if (static_cast<int64_t>(zi.size()) != length) {
        throw std::invalid_argument("the initial state has " + std::to_string(zi.size()) + " values; the filter has " +
                                    std::to_string(length) + " taps");
    }
    if (first < 0 || last > samples || first > last) {
        throw std::invalid_argument("samples " + std::to_string(first) + ":" + std::to_string(last) +
                                    " are not within the " + std::to_string(samples) + " samples of the signal");
    }
    FormatQuantizer multiplicandQuantizer(formats.multiplicand);
    FormatQuantizer productQuantizer(formats.product);
    FormatQuantizer sumQuantizer(formats.sum);
    const unsigned long precision = formats.workingPrecision;
    const auto held = [precision](double value) { return number(value, precision, false); };

    const bool odd = length % 2 != 0;
    const int64_t pairs = odd ? (length - 1) / 2 : length / 2;
    std::vector<IntermediateStep> steps;
    steps.reserve(static_cast<size_t>((last - first) * (pairs + (odd ? 1 : 0))));
    // s[j] at sample m: x[m - j] for j <= m, else the initial element j - m.
    const auto state = [&](int64_t m, int64_t j) {
        return held(j <= m ? x[static_cast<size_t>(m - j)] : zi[static_cast<size_t>(j - m)]);
    };
    std::vector<number> coefficients;
    coefficients.reserve(b.size());
    for (const double value : b) coefficients.push_back(held(value));

    for (int64_t m = first; m < last; ++m) {
        number sum = held(0.0);
        const auto tapStep = [&](int64_t k, bool middle) {
            IntermediateStep step;
            step.sample = m;
            step.tap = static_cast<int32_t>(k);
            step.middle = middle;
            step.mirrorTap = static_cast<int32_t>(middle ? k : length - 1 - k);
            // Fold: a - b, then Qs; the middle tap uses its state element as it stands.
            step.fold = state(m, k);
            if (!middle) {
                step.fold -= state(m, length - 1 - k);
                step.foldOverflow = quantizeNoting(sumQuantizer, step.fold);
            }
            // Product of coefficient k and the folded value: the value is quantized in a copy
            // (multiplicand), the product is product-quantized.
            step.multiplicand = step.fold;
            step.multiplicandOverflow = quantizeNoting(multiplicandQuantizer, step.multiplicand);
            step.product = coefficients[static_cast<size_t>(k)];
            step.product *= step.multiplicand;
            step.productOverflow = quantizeNoting(productQuantizer, step.product);
            // Accumulation: sum += product, then Qs on the running sum itself.
            sum += step.product;
            step.sumOverflow = quantizeNoting(sumQuantizer, sum);
            step.sum = sum;
            steps.push_back(std::move(step));
        };
        for (int64_t k = 0; k < pairs; ++k) tapStep(k, false);
        if (odd) tapStep(pairs, true);
    }
    return steps;
}

}  // namespace kov
