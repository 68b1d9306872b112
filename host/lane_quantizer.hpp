// Quantizing four doubles at once in AVX2 registers, for kernels that apply a quantizer's rule
// themselves instead of calling it once per value.
//
// Only rules whose every step is one exact vector operation are offered: fixed point with F >= 0
// (so scaling by 2^F is exact), a rounding the processor has (floor, ceil, toward zero, to nearest
// even) and a clamping overflow rule (saturate, symmetric); or no change at all. For inputs that
// are not NaN, every lane then gets exactly what the quantizer's quantize() gives the value, Inf
// and values whose scaling overflows included (they clamp to the end of the range, as overflows).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "host/lane_rule.hpp"

#define KOV_AVX2 __attribute__((target("avx2")))

// Adds the true lanes of a comparison's mask (all ones) to four 64-bit counts.
KOV_AVX2 inline __m256i countLanes(__m256i total, __m256d mask) {
    return _mm256_sub_epi64(total, _mm256_castpd_si256(mask));  // a true lane is -1
}

KOV_AVX2 inline uint64_t sumLanes(__m256i total) {
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// One rule in registers, with its counts so far.
class LaneQuantizer {
public:
    KOV_AVX2 explicit LaneQuantizer(const LaneRule& rule)
        : unchanged_(rule.kind == LaneRule::Kind::unchanged), rounding_(rule.rounding),
          scale_(_mm256_set1_pd(rule.scale)), unscale_(_mm256_set1_pd(rule.unscale)),
          low_(_mm256_set1_pd(rule.low)), high_(_mm256_set1_pd(rule.high)),
          positive_(_mm256_setzero_si256()), negative_(positive_), underflows_(positive_), inexact_(positive_),
          min_(_mm256_set1_pd(std::numeric_limits<double>::infinity())),
          max_(_mm256_set1_pd(-std::numeric_limits<double>::infinity())) {}

    // Four values quantized; none may be NaN.
    KOV_AVX2 __m256d apply(__m256d x) {
        operations_ += 4;
        min_ = _mm256_min_pd(x, min_);
        max_ = _mm256_max_pd(x, max_);
        if (unchanged_) return x;
        const __m256d zero = _mm256_setzero_pd();
        const __m256d scaled = _mm256_mul_pd(x, scale_);
        __m256d rounded;
        switch (rounding_) {
            case LaneRule::Rounding::floor: rounded = _mm256_round_pd(scaled, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); break;
            case LaneRule::Rounding::ceil: rounded = _mm256_round_pd(scaled, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); break;
            case LaneRule::Rounding::towardZero: rounded = _mm256_round_pd(scaled, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); break;
            case LaneRule::Rounding::nearestEven:
            default: rounded = _mm256_round_pd(scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); break;
        }
        inexact_ = countLanes(inexact_, _mm256_cmp_pd(rounded, scaled, _CMP_NEQ_OQ));
        const __m256d code = _mm256_add_pd(rounded, zero);  // +0 for a zero code
        // A zero code is always in range, so an input rounded to it is an underflow.
        underflows_ = countLanes(underflows_, _mm256_and_pd(_mm256_cmp_pd(code, zero, _CMP_EQ_OQ),
                                                       _mm256_cmp_pd(x, zero, _CMP_NEQ_OQ)));
        positive_ = countLanes(positive_, _mm256_cmp_pd(code, high_, _CMP_GT_OQ));
        negative_ = countLanes(negative_, _mm256_cmp_pd(code, low_, _CMP_LT_OQ));
        return _mm256_mul_pd(_mm256_min_pd(_mm256_max_pd(code, low_), high_), unscale_);
    }

    KOV_AVX2 LaneTally tally() const {
        LaneTally result;
        result.operations = operations_;
        result.positiveOverflows = sumLanes(positive_);
        result.negativeOverflows = sumLanes(negative_);
        result.underflows = sumLanes(underflows_);
        result.inexact = sumLanes(inexact_);
        if (operations_ > 0) {
            alignas(32) double lanes[4];
            _mm256_store_pd(lanes, min_);
            // A zero counts as +0, whichever sign it came with (as in the quantizer's own records).
            result.min = std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3])) + 0.0;
            _mm256_store_pd(lanes, max_);
            result.max = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3])) + 0.0;
            result.seen = true;
        }
        return result;
    }

private:
    bool unchanged_;
    LaneRule::Rounding rounding_;
    __m256d scale_, unscale_, low_, high_;
    __m256i positive_, negative_, underflows_, inexact_;
    __m256d min_, max_;
    uint64_t operations_ = 0;
};
