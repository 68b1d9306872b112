// Quantizing batches of doubles: what the filter's batched kernel hands a quantizer of ours.
//
// A batch gives every value exactly what quantize() gives it on a double-mode number, and leaves
// the same statistics: counts are sums and min/max do not depend on order. Values take the
// one-value path of quantize_double.hpp, or for fixed-point formats four at a time the AVX2 path
// below where the processor has it.
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "host/lane_quantizer.hpp"
#include "runtime/quantize_double.hpp"
#include "runtime/quantizers.hpp"

namespace kov {

namespace {

// What a batch saw, added to the quantizer's statistics at its end; its operations are counted
// there, once for the whole batch.
using Tally = QuantizerStatistics;

// Adds what a batch or a kernel saw to a quantizer's statistics and counter.
void addCounts(QuantizerStatistics& statistics, int32_t& counter, const Tally& tally) {
    statistics.operations += tally.operations;
    statistics.overflows += tally.overflows;
    statistics.positiveOverflows += tally.positiveOverflows;
    statistics.negativeOverflows += tally.negativeOverflows;
    statistics.underflows += tally.underflows;
    statistics.inexact += tally.inexact;
    if (tally.seen) {
        noteInput(statistics, tally.min);
        noteInput(statistics, tally.max);
    }
    addOverflows(counter, tally.overflows);
}

template <class OneValue>
void quantizeEach(OneValue quantizeOne, const FormatQuantizer::DoubleConstants& c, double* values,
                  std::size_t count, Tally& tally) {
    for (std::size_t i = 0; i < count; ++i) {
        const double x = values[i];
        const Outcome outcome = quantizeOne(c, x);
        noteInput(tally, x);
        noteFlags(tally, outcome.flags);
        values[i] = outcome.value;
    }
}

void quantizeFixedEach(const FormatQuantizer::DoubleConstants& c, double* values, std::size_t count, Tally& tally) {
    quantizeEach(quantizeFixedDouble, c, values, count, tally);
}

// The rounding rules on lane masks, as roundsUp() states them on one value.
template <RoundMode round>
KOV_AVX2 inline __m256d roundsUpLanes(__m256d negative, __m256d inexact, __m256d above, __m256d tie,
                                      __m256d floorIsOdd) {
    switch (round) {
        case RoundMode::floor: return _mm256_and_pd(negative, inexact);
        case RoundMode::ceil: return _mm256_andnot_pd(negative, inexact);
        case RoundMode::fix: return _mm256_setzero_pd();
        case RoundMode::away: return inexact;
        case RoundMode::round: return _mm256_or_pd(above, tie);
        case RoundMode::nearest: return _mm256_or_pd(above, _mm256_andnot_pd(negative, tie));
        case RoundMode::halfdown: return _mm256_or_pd(above, _mm256_and_pd(negative, tie));
        case RoundMode::halfzero: return above;
        case RoundMode::convergent: return _mm256_or_pd(above, _mm256_and_pd(tie, floorIsOdd));
        case RoundMode::halfodd: return _mm256_or_pd(above, _mm256_andnot_pd(floorIsOdd, tie));
    }
    return _mm256_setzero_pd();
}

// The rounding modes the processor has: directed, and to nearest with ties to even.
constexpr bool roundsInHardware(RoundMode round) {
    return round == RoundMode::floor || round == RoundMode::ceil || round == RoundMode::fix ||
           round == RoundMode::convergent;
}

template <RoundMode round>
constexpr int hardwareRounding() {
    switch (round) {
        case RoundMode::floor: return _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
        case RoundMode::ceil: return _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC;
        case RoundMode::fix: return _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;
        default: return _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    }
}

// fixed/ufixed, four values a step. The scaling |x| 2^F is exact when it is 0 or not below 2^-1022
// (always, for F >= 0); the processor's rounding is then exact on it, and so is the magnitude
// rounding of the other modes below 2^52 (floor, fraction, parity). A wrap is exact for codes and
// 2^W of at most 52 bits. A step with a lane outside that domain (NaN, Inf, an inexact scaling, a
// huge code) takes the one-value path.
template <RoundMode round, OverflowMode overflow>
KOV_AVX2 void quantizeFixedAvx2(const FormatQuantizer::DoubleConstants& c, double* values, std::size_t count,
                                Tally& tally) {
    const __m256d signBit = _mm256_set1_pd(-0.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d exactBelow = _mm256_set1_pd(0x1p52);
    const __m256d finiteBelow = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    const __m256d normalFrom = _mm256_set1_pd(0x1p-1022);
    const __m256d scale = _mm256_set1_pd(c.scale);
    const __m256d unscale = _mm256_set1_pd(c.unscale);
    const __m256d low = _mm256_set1_pd(static_cast<double>(c.low));
    const __m256d high = _mm256_set1_pd(static_cast<double>(c.high));
    const double modulusValue = static_cast<double>(c.wrapMask) + 1.0;  // 2^W, exact
    const __m256d modulus = _mm256_set1_pd(modulusValue);
    const __m256d inverseModulus = _mm256_set1_pd(1.0 / modulusValue);
    const bool scalesUp = c.scale >= 1.0;
    // The processor rounds any finite value exactly; the other modes and a wrap need codes below 2^52.
    constexpr bool anyFiniteValue = roundsInHardware(round) && overflow != OverflowMode::wrap;
    if (overflow == OverflowMode::wrap && c.wrapMask >= (uint64_t{1} << 52)) {
        quantizeFixedEach(c, values, count, tally);
        return;
    }

    // In this path every overflow is above or below the range (NaN takes the one-value path).
    __m256i positive = _mm256_setzero_si256(), negativeCount = positive;
    __m256i underflows = positive, inexactCount = positive;
    __m256d lowest = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d highest = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    bool stepped = false;  // whether every lane of lowest and highest holds a value seen
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d x = _mm256_loadu_pd(values + i);
        const __m256d signedScaled = _mm256_mul_pd(x, scale);
        const __m256d scaled = _mm256_andnot_pd(signBit, signedScaled);
        __m256d inDomain = _mm256_cmp_pd(scaled, anyFiniteValue ? finiteBelow : exactBelow, _CMP_LT_OQ);
        if (!scalesUp) {
            inDomain = _mm256_and_pd(inDomain, _mm256_or_pd(_mm256_cmp_pd(scaled, normalFrom, _CMP_GE_OQ),
                                                            _mm256_cmp_pd(x, zero, _CMP_EQ_OQ)));
        }
        if (_mm256_movemask_pd(inDomain) != 0xF) {
            quantizeFixedEach(c, values + i, 4, tally);
            continue;
        }
        __m256d code;  // the rounded x 2^F, +0 for a zero
        __m256d inexact;
        if constexpr (roundsInHardware(round)) {
            constexpr int rounding = hardwareRounding<round>();
            const __m256d rounded = _mm256_round_pd(signedScaled, rounding);
            inexact = _mm256_cmp_pd(rounded, signedScaled, _CMP_NEQ_OQ);
            code = _mm256_add_pd(rounded, zero);
        } else {
            const __m256d floor = _mm256_round_pd(scaled, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
            const __m256d fraction = _mm256_sub_pd(scaled, floor);
            inexact = _mm256_cmp_pd(fraction, zero, _CMP_NEQ_OQ);
            const __m256d above = _mm256_cmp_pd(fraction, half, _CMP_GT_OQ);
            const __m256d tie = _mm256_cmp_pd(fraction, half, _CMP_EQ_OQ);
            const __m256d halfFloor =
                _mm256_round_pd(_mm256_mul_pd(floor, half), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
            const __m256d floorIsOdd = _mm256_cmp_pd(_mm256_add_pd(halfFloor, halfFloor), floor, _CMP_NEQ_OQ);
            const __m256d negative = _mm256_cmp_pd(x, zero, _CMP_LT_OQ);
            const __m256d up = roundsUpLanes<round>(negative, inexact, above, tie, floorIsOdd);
            const __m256d magnitude = _mm256_add_pd(floor, _mm256_and_pd(up, one));
            code = _mm256_add_pd(_mm256_or_pd(magnitude, _mm256_and_pd(x, signBit)), zero);
        }
        const __m256d underflow =
            _mm256_and_pd(_mm256_cmp_pd(code, zero, _CMP_EQ_OQ), _mm256_cmp_pd(x, zero, _CMP_NEQ_OQ));
        const __m256d over = _mm256_cmp_pd(code, high, _CMP_GT_OQ);
        const __m256d under = _mm256_cmp_pd(code, low, _CMP_LT_OQ);
        const __m256d outside = _mm256_or_pd(over, under);
        // Branch-free: overflows come at random, so a branch on them would be mispredicted.
        __m256d result = code;
        switch (overflow) {
            case OverflowMode::saturate:
            case OverflowMode::symmetric: result = _mm256_min_pd(_mm256_max_pd(code, low), high); break;
            case OverflowMode::zero: result = _mm256_andnot_pd(outside, code); break;
            case OverflowMode::wrap: {
                // code - 2^W floor((code - low) / 2^W): the residue in [low, low + 2^W).
                const __m256d periods = _mm256_round_pd(_mm256_mul_pd(_mm256_sub_pd(code, low), inverseModulus),
                                                        _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
                result = _mm256_add_pd(_mm256_sub_pd(code, _mm256_mul_pd(periods, modulus)), zero);
                break;
            }
            case OverflowMode::error:
            case OverflowMode::inf: break;  // never batched, or not a fixed-point mode
        }
        _mm256_storeu_pd(values + i, _mm256_mul_pd(result, unscale));
        positive = countLanes(positive, over);
        negativeCount = countLanes(negativeCount, under);
        underflows = countLanes(underflows, underflow);  // a zero code is always in range
        inexactCount = countLanes(inexactCount, inexact);
        lowest = _mm256_min_pd(x, lowest);
        highest = _mm256_max_pd(x, highest);
        stepped = true;
    }
    const uint64_t above = sumLanes(positive), below = sumLanes(negativeCount);
    tally.overflows += above + below;
    tally.positiveOverflows += above;
    tally.negativeOverflows += below;
    tally.underflows += sumLanes(underflows);
    tally.inexact += sumLanes(inexactCount);
    if (stepped) {
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, lowest);
        for (double value : lanes) noteInput(tally, value);
        _mm256_store_pd(lanes, highest);
        for (double value : lanes) noteInput(tally, value);
    }
    quantizeFixedEach(c, values + i, count - i, tally);
}

using FixedBatch = void (*)(const FormatQuantizer::DoubleConstants&, double*, std::size_t, Tally&);

template <RoundMode round>
FixedBatch fixedAvx2For(OverflowMode overflow) {
    switch (overflow) {
        case OverflowMode::saturate: return quantizeFixedAvx2<round, OverflowMode::saturate>;
        case OverflowMode::wrap: return quantizeFixedAvx2<round, OverflowMode::wrap>;
        case OverflowMode::symmetric: return quantizeFixedAvx2<round, OverflowMode::symmetric>;
        case OverflowMode::zero: return quantizeFixedAvx2<round, OverflowMode::zero>;
        case OverflowMode::error:
        case OverflowMode::inf: return quantizeFixedEach;
    }
    return quantizeFixedEach;
}

FixedBatch fixedAvx2For(RoundMode round, OverflowMode overflow) {
    switch (round) {
        case RoundMode::floor: return fixedAvx2For<RoundMode::floor>(overflow);
        case RoundMode::ceil: return fixedAvx2For<RoundMode::ceil>(overflow);
        case RoundMode::fix: return fixedAvx2For<RoundMode::fix>(overflow);
        case RoundMode::away: return fixedAvx2For<RoundMode::away>(overflow);
        case RoundMode::round: return fixedAvx2For<RoundMode::round>(overflow);
        case RoundMode::nearest: return fixedAvx2For<RoundMode::nearest>(overflow);
        case RoundMode::halfdown: return fixedAvx2For<RoundMode::halfdown>(overflow);
        case RoundMode::halfzero: return fixedAvx2For<RoundMode::halfzero>(overflow);
        case RoundMode::convergent: return fixedAvx2For<RoundMode::convergent>(overflow);
        case RoundMode::halfodd: return fixedAvx2For<RoundMode::halfodd>(overflow);
    }
    return quantizeFixedEach;
}

bool hasAvx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

// The vector path compares codes as doubles, so it needs the ends of the range exact in a double
// (fixed up to 54 bits, ufixed up to 53): a rounded end would let a code just above it pass.
bool rangeEndsAreExact(const FormatQuantizer::DoubleConstants& c) {
    const auto exact = [](int64_t code) { return static_cast<int64_t>(static_cast<double>(code)) == code; };
    return exact(c.low) && exact(c.high);
}

}  // namespace

bool FormatQuantizer::quantizesBatches() const noexcept { return format_.overflow != OverflowMode::error; }

void FormatQuantizer::quantizeBatch(double* values, std::size_t count) {
    Tally tally;
    switch (constants_.path) {
        case DoublePath::fixed:
            (hasAvx2() && rangeEndsAreExact(constants_) ? fixedAvx2For(constants_.round, constants_.overflow)
                                                       : quantizeFixedEach)(
                constants_, values, count, tally);
            break;
        case DoublePath::floating: quantizeEach(quantizeFloatingDouble, constants_, values, count, tally); break;
        case DoublePath::none:
            for (std::size_t i = 0; i < count; ++i) noteInput(tally, values[i]);
            break;
        case DoublePath::exact:
            Quantizer::quantizeBatch(values, count);
            return;
    }
    tally.operations = count;
    addCounts(statistics_, counter, tally);
}

bool FormatQuantizer::laneRule(LaneRule* rule) const noexcept {
    if (constants_.path == DoublePath::none) {
        *rule = LaneRule{};
        return true;
    }
    const bool clamps = format_.overflow == OverflowMode::saturate || format_.overflow == OverflowMode::symmetric;
    if (constants_.path != DoublePath::fixed || !clamps || format_.fractionLength < 0 || format_.wordLength > 53) {
        return false;
    }
    LaneRule::Rounding rounding;
    switch (format_.round) {
        case RoundMode::floor: rounding = LaneRule::Rounding::floor; break;
        case RoundMode::ceil: rounding = LaneRule::Rounding::ceil; break;
        case RoundMode::fix: rounding = LaneRule::Rounding::towardZero; break;
        case RoundMode::convergent: rounding = LaneRule::Rounding::nearestEven; break;
        default: return false;
    }
    rule->kind = LaneRule::Kind::clampedFixed;
    rule->rounding = rounding;
    rule->scale = constants_.scale;
    rule->unscale = constants_.unscale;
    rule->low = static_cast<double>(constants_.low);
    rule->high = static_cast<double>(constants_.high);
    return true;
}

void FormatQuantizer::addStatistics(const QuantizerStatistics& seen) { addCounts(statistics_, counter, seen); }

void FormatQuantizer::addLaneTally(const LaneTally& lanes) {
    Tally tally;
    tally.operations = lanes.operations;
    tally.positiveOverflows = lanes.positiveOverflows;
    tally.negativeOverflows = lanes.negativeOverflows;
    tally.overflows = lanes.positiveOverflows + lanes.negativeOverflows;  // lane rules never see NaN
    tally.underflows = lanes.underflows;
    tally.inexact = lanes.inexact;
    tally.seen = lanes.seen;
    tally.min = lanes.min;
    tally.max = lanes.max;
    addCounts(statistics_, counter, tally);
}

}  // namespace kov
