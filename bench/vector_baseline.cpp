// The hand-written vectorised baseline: the folded antisymmetric FIR a vector of samples at a time,
// fixed-point floor/saturate quantization inline, no statistics: the practical limit of this core
// for what brovatil computes. Highway, the best target the processor has, as brovatil's kernel.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "bench/vector_baseline.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "bench/baselines.hpp"

HWY_BEFORE_NAMESPACE();
namespace bench::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using Tag = hn::ScalableTag<double>;
using V = hn::Vec<Tag>;

// floor(v 2^F) clamped to [low, high], scaled back; as InlineFixed, a zero code gives +0.
struct VectorFixed {
    V scale, unscale, low, high;
    HWY_INLINE V operator()(V v) const {
        const V code = hn::Min(hn::Max(hn::Floor(hn::Mul(v, scale)), low), high);
        return hn::Add(hn::Mul(code, unscale), hn::Zero(Tag()));
    }
};

VectorFixed vectorFixed(const InlineFixed& q) {
    const Tag d;
    return {hn::Set(d, q.scale), hn::Set(d, q.unscale), hn::Set(d, q.low), hn::Set(d, q.high)};
}

// sample(m) for the vectors of samples m .. m + lanes - 1 that fit in M; rest(m) for the samples
// from m on that fill no whole vector.
template <class Sample, class Rest>
HWY_INLINE void overVectors(int32_t M, const Sample& sample, const Rest& rest) {
    const auto lanes = static_cast<int32_t>(hn::Lanes(Tag()));
    int32_t m = 0;
    for (; m + lanes <= M; m += lanes) sample(m);
    if (m < M) rest(m);
}

void vectorFoldedReal(const double* b, const double* ext, double* y, int32_t L, int32_t M, const InlineFixed& fixed) {
    const Tag d;
    const VectorFixed q = vectorFixed(fixed);
    const int32_t pairs = L / 2;
    const auto sample = [&](int32_t m) HWY_ATTR {
        // Tap j of samples m.. is ext[L - 1 + m - j ..].
        const double* s = ext + (L - 1) + m;
        V acc = hn::Zero(d);
        const auto tap = [&](double k, V value) HWY_ATTR {
            acc = q(hn::Add(acc, q(hn::Mul(hn::Set(d, k), q(value)))));
        };
        for (int32_t k = 0; k < pairs; ++k) tap(b[k], q(hn::Sub(hn::LoadU(d, s - k), hn::LoadU(d, s - (L - 1 - k)))));
        if (L % 2 != 0) tap(b[pairs], hn::LoadU(d, s - pairs));
        hn::StoreU(acc, d, y + m);
    };
    overVectors(M, sample, [&](int32_t m) { foldedReal(b, ext + m, y + m, L, M - m, fixed, fixed, fixed); });
}

void vectorFoldedComplex(const double* bRe, const double* bIm, const double* extRe, const double* extIm,
                         double* yRe, double* yIm, int32_t L, int32_t M, const InlineFixed& fixed) {
    const Tag d;
    const VectorFixed q = vectorFixed(fixed);
    const int32_t pairs = L / 2;
    const auto sample = [&](int32_t m) HWY_ATTR {
        const double* sRe = extRe + (L - 1) + m;
        const double* sIm = extIm + (L - 1) + m;
        V accRe = hn::Zero(d);
        V accIm = hn::Zero(d);
        const auto tap = [&](double kr, double ki, V valueRe, V valueIm) HWY_ATTR {
            const V re = hn::Set(d, kr), im = hn::Set(d, ki);
            const V vr = q(valueRe);
            const V vi = q(valueIm);
            const V productRe = q(hn::Sub(q(hn::Mul(re, vr)), q(hn::Mul(im, vi))));
            const V productIm = q(hn::Add(q(hn::Mul(re, vi)), q(hn::Mul(im, vr))));
            accRe = q(hn::Add(accRe, productRe));
            accIm = q(hn::Add(accIm, productIm));
        };
        for (int32_t k = 0; k < pairs; ++k) {
            tap(bRe[k], bIm[k], q(hn::Sub(hn::LoadU(d, sRe - k), hn::LoadU(d, sRe - (L - 1 - k)))),
                q(hn::Sub(hn::LoadU(d, sIm - k), hn::LoadU(d, sIm - (L - 1 - k)))));
        }
        if (L % 2 != 0) tap(bRe[pairs], bIm[pairs], hn::LoadU(d, sRe - pairs), hn::LoadU(d, sIm - pairs));
        hn::StoreU(accRe, d, yRe + m);
        hn::StoreU(accIm, d, yIm + m);
    };
    overVectors(M, sample, [&](int32_t m) {
        foldedComplex(bRe, bIm, extRe + m, extIm + m, yRe + m, yIm + m, L, M - m, fixed, fixed, fixed);
    });
}

}  // namespace bench::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace bench {

HWY_EXPORT(vectorFoldedReal);
HWY_EXPORT(vectorFoldedComplex);

void vectorFoldedRealFixed(const double* b, const double* ext, double* y, int32_t L, int32_t M,
                           const InlineFixed& q) {
    HWY_DYNAMIC_DISPATCH(vectorFoldedReal)(b, ext, y, L, M, q);
}

void vectorFoldedComplexFixed(const double* bRe, const double* bIm, const double* extRe, const double* extIm,
                              double* yRe, double* yIm, int32_t L, int32_t M, const InlineFixed& q) {
    HWY_DYNAMIC_DISPATCH(vectorFoldedComplex)(bRe, bIm, extRe, extIm, yRe, yIm, L, M, q);
}

}  // namespace bench
#endif  // HWY_ONCE
