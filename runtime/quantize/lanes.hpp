// Quantizing four doubles at once in AVX2 registers: the one vector step of every fixed-point rule,
// used alike by batch quantizing and by a filter kernel that applies a quantizer's rule itself.
//
// The step covers fixed/ufixed formats whose range ends are exact in a double, with every rounding
// and every overflow rule, and the unchanged rule of `none`. A step with a lane outside the vector
// domain (NaN, Inf, a scaling that is not exact, a code too large for the double arithmetic below)
// takes the one-value step of scalar.hpp for its four lanes, so every lane gets exactly what
// quantize() gives the value on a double-mode number, and the counts are those quantize() keeps.
// This header is compiled into the host library and into plug-ins; it uses nothing but inline code.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "host/quantizer_rule.hpp"
#include "runtime/quantize/scalar.hpp"

#define KOV_AVX2 __attribute__((target("avx2")))

namespace kov {

inline bool hasVectorLanes() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

// Whether a rule has a vector step: none, or fixed point with both ends of the code range exact
// in a double (codes are compared as doubles; fixed up to 54 bits, ufixed up to 53) and, for wrap,
// a modulus 2^W of at most 52 bits.
inline bool appliesInLanes(const QuantizerRule& rule) {
    if (rule.kind == QuantizerRule::Kind::none) return true;
    if (rule.kind != QuantizerRule::Kind::fixed) return false;
    const auto exact = [](int64_t code) { return static_cast<int64_t>(static_cast<double>(code)) == code; };
    if (!exact(rule.low) || !exact(rule.high)) return false;
    return rule.overflow != OverflowMode::wrap || rule.wrapMask < (uint64_t{1} << 52);
}

// Adds the true lanes of a comparison's mask (all ones) to four 64-bit counts.
KOV_AVX2 inline __m256i countLanes(__m256i total, __m256d mask) {
    return _mm256_sub_epi64(total, _mm256_castpd_si256(mask));  // a true lane is -1
}

KOV_AVX2 inline uint64_t sumLanes(__m256i total) {
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// The rounding rules on lane masks, as roundsUp() states them on one value.
KOV_AVX2 inline __m256d roundsUpLanes(RoundMode round, __m256d negative, __m256d inexact, __m256d above,
                                      __m256d tie, __m256d floorIsOdd) {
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

// One rule in registers, with its counts so far. Copyable: a kernel that must be able to undo a
// stretch of work keeps a copy from before it.
class LaneQuantizer {
public:
    KOV_AVX2 explicit LaneQuantizer(const QuantizerRule& rule)
        : rule_(rule), scale_(_mm256_set1_pd(rule.scale)), unscale_(_mm256_set1_pd(rule.unscale)),
          low_(_mm256_set1_pd(static_cast<double>(rule.low))), high_(_mm256_set1_pd(static_cast<double>(rule.high))),
          positive_(_mm256_setzero_si256()), negative_(positive_), underflows_(positive_), inexact_(positive_),
          min_(_mm256_set1_pd(std::numeric_limits<double>::infinity())),
          max_(_mm256_set1_pd(-std::numeric_limits<double>::infinity())) {
        const double modulus = static_cast<double>(rule.wrapMask) + 1.0;  // 2^W, exact
        modulus_ = _mm256_set1_pd(modulus);
        inverseModulus_ = _mm256_set1_pd(1.0 / modulus);
    }

    // Four values quantized, in lane order.
    KOV_AVX2 __m256d apply(__m256d x) {
        operations_ += 4;
        // NaN lanes keep the earlier min and max (the second operand is taken on NaN).
        min_ = _mm256_min_pd(x, min_);
        max_ = _mm256_max_pd(x, max_);
        if (rule_.kind == QuantizerRule::Kind::none) return x;
        return applyFixed(x);
    }

    // Overflows so far, of every kind.
    KOV_AVX2 uint64_t overflows() const { return sumLanes(positive_) + sumLanes(negative_) + spilled_.overflows; }

    KOV_AVX2 QuantizerStatistics tally() const {
        QuantizerStatistics result = spilled_;
        result.operations = operations_;
        const uint64_t above = sumLanes(positive_), below = sumLanes(negative_);
        result.positiveOverflows += above;
        result.negativeOverflows += below;
        result.overflows += above + below;
        result.underflows += sumLanes(underflows_);
        result.inexact += sumLanes(inexact_);
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, min_);
        // A zero counts as +0, whichever sign it came with (as in the quantizer's own records).
        const double lowest = std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3])) + 0.0;
        _mm256_store_pd(lanes, max_);
        const double highest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3])) + 0.0;
        // Only NaNs leave min above max.
        result.seen = lowest <= highest;
        if (result.seen) {
            result.min = lowest;
            result.max = highest;
        }
        return result;
    }

private:
    // fixed/ufixed. The scaling |x| 2^F is exact when it is 0 or not below 2^-1022 (always, for
    // F >= 0); the processor's rounding is then exact on it, and so is the magnitude rounding of
    // the other modes below 2^52 (floor, fraction, parity). A wrap is exact for codes and 2^W of
    // at most 52 bits.
    KOV_AVX2 __m256d applyFixed(__m256d x) {
        const __m256d signBit = _mm256_set1_pd(-0.0);
        const __m256d zero = _mm256_setzero_pd();
        const __m256d half = _mm256_set1_pd(0.5);
        const RoundMode round = rule_.round;
        const OverflowMode overflow = rule_.overflow;
        const __m256d signedScaled = _mm256_mul_pd(x, scale_);
        const __m256d scaled = _mm256_andnot_pd(signBit, signedScaled);
        // The processor rounds any finite value exactly; the other modes and a wrap need codes
        // below 2^52.
        const bool anyFiniteValue = roundsInHardware(round) && overflow != OverflowMode::wrap;
        const __m256d limit = _mm256_set1_pd(anyFiniteValue ? std::numeric_limits<double>::infinity() : 0x1p52);
        __m256d inDomain = _mm256_cmp_pd(scaled, limit, _CMP_LT_OQ);
        if (rule_.scale < 1.0) {
            inDomain = _mm256_and_pd(inDomain, _mm256_or_pd(_mm256_cmp_pd(scaled, _mm256_set1_pd(0x1p-1022), _CMP_GE_OQ),
                                                            _mm256_cmp_pd(x, zero, _CMP_EQ_OQ)));
        }
        if (_mm256_movemask_pd(inDomain) != 0xF) return applyEach(x);

        __m256d rounded;  // the rounded x 2^F
        __m256d inexact;
        switch (round) {
            case RoundMode::floor: rounded = _mm256_round_pd(signedScaled, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); break;
            case RoundMode::ceil: rounded = _mm256_round_pd(signedScaled, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); break;
            case RoundMode::fix: rounded = _mm256_round_pd(signedScaled, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); break;
            case RoundMode::convergent:
                rounded = _mm256_round_pd(signedScaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
                break;
            default: {
                const __m256d floor = _mm256_round_pd(scaled, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
                const __m256d fraction = _mm256_sub_pd(scaled, floor);
                const __m256d above = _mm256_cmp_pd(fraction, half, _CMP_GT_OQ);
                const __m256d tie = _mm256_cmp_pd(fraction, half, _CMP_EQ_OQ);
                const __m256d halfFloor =
                    _mm256_round_pd(_mm256_mul_pd(floor, half), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
                const __m256d floorIsOdd = _mm256_cmp_pd(_mm256_add_pd(halfFloor, halfFloor), floor, _CMP_NEQ_OQ);
                const __m256d negative = _mm256_cmp_pd(x, zero, _CMP_LT_OQ);
                const __m256d fractional = _mm256_cmp_pd(fraction, zero, _CMP_NEQ_OQ);
                const __m256d up = roundsUpLanes(round, negative, fractional, above, tie, floorIsOdd);
                const __m256d magnitude = _mm256_add_pd(floor, _mm256_and_pd(up, _mm256_set1_pd(1.0)));
                rounded = _mm256_or_pd(magnitude, _mm256_and_pd(x, signBit));
                break;
            }
        }
        inexact = _mm256_cmp_pd(rounded, signedScaled, _CMP_NEQ_OQ);
        const __m256d code = _mm256_add_pd(rounded, zero);  // +0 for a zero code
        const __m256d underflow =
            _mm256_and_pd(_mm256_cmp_pd(code, zero, _CMP_EQ_OQ), _mm256_cmp_pd(x, zero, _CMP_NEQ_OQ));
        const __m256d over = _mm256_cmp_pd(code, high_, _CMP_GT_OQ);
        const __m256d under = _mm256_cmp_pd(code, low_, _CMP_LT_OQ);
        // Branch-free: overflows come at random, so a branch on them would be mispredicted.
        __m256d result = code;
        switch (overflow) {
            case OverflowMode::saturate:
            case OverflowMode::symmetric:
            case OverflowMode::error:  // the caller stops at the overflow; the value is not used
            case OverflowMode::inf: result = _mm256_min_pd(_mm256_max_pd(code, low_), high_); break;
            case OverflowMode::zero: result = _mm256_andnot_pd(_mm256_or_pd(over, under), code); break;
            case OverflowMode::wrap: {
                // code - 2^W floor((code - low) / 2^W): the residue in [low, low + 2^W).
                const __m256d periods = _mm256_round_pd(_mm256_mul_pd(_mm256_sub_pd(code, low_), inverseModulus_),
                                                        _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
                result = _mm256_add_pd(_mm256_sub_pd(code, _mm256_mul_pd(periods, modulus_)), zero);
                break;
            }
        }
        positive_ = countLanes(positive_, over);
        negative_ = countLanes(negative_, under);
        underflows_ = countLanes(underflows_, underflow);  // a zero code is always in range
        inexact_ = countLanes(inexact_, inexact);
        return _mm256_mul_pd(result, unscale_);
    }

    // The four lanes one at a time; their operations, min and max are already counted.
    KOV_AVX2 __m256d applyEach(__m256d x) {
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, x);
        for (double& lane : lanes) {
            const Outcome outcome = quantizeFixedDouble(rule_, lane);
            noteFlags(spilled_, outcome.flags);
            lane = outcome.value;
        }
        return _mm256_load_pd(lanes);
    }

    QuantizerRule rule_;
    __m256d scale_, unscale_, low_, high_, modulus_, inverseModulus_;
    __m256i positive_, negative_, underflows_, inexact_;
    __m256d min_, max_;
    uint64_t operations_ = 0;
    QuantizerStatistics spilled_;  // flags of the lanes taken one at a time
};

}  // namespace kov
