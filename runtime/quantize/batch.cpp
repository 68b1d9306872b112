// Quantizing batches of doubles, and the rule and tally exchange with kernels that quantize in
// registers themselves.
//
// A batch gives every value exactly what quantize() gives it on a double-mode number, and leaves
// the same statistics: counts are sums and min/max do not depend on order. Fixed-point values take
// the vector step of lanes.hpp four at a time where the processor has it, everything else the
// one-value step of scalar.hpp.
#include <cstddef>

#include "runtime/quantize/lanes.hpp"
#include "runtime/quantize/scalar.hpp"
#include "runtime/quantizers.hpp"

namespace kov {

namespace {

template <class OneValue>
void quantizeEach(OneValue quantizeOne, const QuantizerRule& rule, double* values, std::size_t count,
                  QuantizerStatistics& tally) {
    for (std::size_t i = 0; i < count; ++i) {
        const double x = values[i];
        const Outcome outcome = quantizeOne(rule, x);
        noteInput(tally, x);
        noteFlags(tally, outcome.flags);
        values[i] = outcome.value;
    }
}

// The whole vectors of a batch in lanes; returns how many values that was.
KOV_AVX2 std::size_t quantizeLanes(const QuantizerRule& rule, double* values, std::size_t count,
                                   QuantizerStatistics& tally) {
    LaneQuantizer lanes(rule);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) _mm256_storeu_pd(values + i, lanes.apply(_mm256_loadu_pd(values + i)));
    if (i > 0) tally = lanes.tally();
    return i;
}

}  // namespace

bool FormatQuantizer::quantizesBatches() const noexcept { return format_.overflow != OverflowMode::error; }

void FormatQuantizer::quantizeBatch(double* values, std::size_t count) {
    QuantizerStatistics tally;
    switch (rule_.kind) {
        case QuantizerRule::Kind::fixed: {
            const std::size_t done =
                hasVectorLanes() && appliesInLanes(rule_) ? quantizeLanes(rule_, values, count, tally) : 0;
            quantizeEach(quantizeFixedDouble, rule_, values + done, count - done, tally);
            break;
        }
        case QuantizerRule::Kind::floating: quantizeEach(quantizeFloatingDouble, rule_, values, count, tally); break;
        case QuantizerRule::Kind::none:
            for (std::size_t i = 0; i < count; ++i) noteInput(tally, values[i]);
            break;
        case QuantizerRule::Kind::exact:
            Quantizer::quantizeBatch(values, count);
            return;
    }
    tally.operations = count;
    kov::addTally(statistics_, counter, tally);
}

bool FormatQuantizer::registerRule(QuantizerRule* rule) const noexcept {
    if (!appliesInLanes(rule_)) return false;
    *rule = rule_;
    return true;
}

void FormatQuantizer::addTally(const QuantizerStatistics& tally) { kov::addTally(statistics_, counter, tally); }

}  // namespace kov
