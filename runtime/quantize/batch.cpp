// Quantizing batches of doubles, and the rule and tally exchange with kernels that quantize in
// registers themselves.
//
// A batch gives every value exactly what quantize() gives it on a double-mode number, and leaves
// the same statistics: counts are sums and min/max do not depend on order. Values of the formats
// with a vector step take it a vector at a time, on the best Highway target the processor has; the
// rest of a batch, and every other format, the one-value step of scalar.hpp.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "runtime/quantize/batch.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <cstddef>

#include "runtime/quantize/lanes.hpp"
#include "runtime/quantize/scalar.hpp"
#include "runtime/quantizers.hpp"

HWY_BEFORE_NAMESPACE();
namespace kov::HWY_NAMESPACE {

// The whole vectors of a batch; returns how many values that was.
std::size_t quantizeLanes(const QuantizerRule& rule, double* values, std::size_t count, QuantizerStatistics& tally) {
    using Tag = hn::ScalableTag<double>;
    const Tag d;
    LaneQuantizer<Tag> lanes(rule);
    const std::size_t step = hn::Lanes(d);
    std::size_t i = 0;
    for (; i + step <= count; i += step) hn::StoreU(lanes.apply(hn::LoadU(d, values + i)), d, values + i);
    if (i > 0) tally = lanes.tally();
    return i;
}

}  // namespace kov::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kov {

HWY_EXPORT(quantizeLanes);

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

}  // namespace

bool FormatQuantizer::quantizesBatches() const noexcept { return format_.overflow != OverflowMode::error; }

void FormatQuantizer::quantizeBatch(double* values, std::size_t count) {
    QuantizerStatistics tally;
    switch (rule_.kind) {
        case QuantizerRule::Kind::fixed:
        case QuantizerRule::Kind::floating: {
            const std::size_t done =
                hasVectorStep(rule_) ? HWY_DYNAMIC_DISPATCH(quantizeLanes)(rule_, values, count, tally) : 0;
            if (rule_.kind == QuantizerRule::Kind::fixed) {
                quantizeEach(quantizeFixedDouble, rule_, values + done, count - done, tally);
            } else {
                quantizeEach(quantizeFloatingDouble, rule_, values + done, count - done, tally);
            }
            break;
        }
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
    if (!hasVectorStep(rule_)) return false;
    *rule = rule_;
    return true;
}

void FormatQuantizer::addTally(const QuantizerStatistics& tally) { kov::addTally(statistics_, counter, tally); }

void FormatQuantizer::addStatistics(const QuantizerStatistics& seen) { kov::addTally(statistics_, counter, seen); }

}  // namespace kov
#endif  // HWY_ONCE
