// The inputs of one measured filter call: random full-scale 16-bit data, an antisymmetric numerator,
// a random initial state, the six quantizer objects, and the host arrays built from them.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "host/array.hpp"
#include "host/quantizer.hpp"
#include "runtime/array.hpp"
#include "runtime/plugin.hpp"
#include "runtime/quantizers.hpp"

namespace bench {

enum class Kind { real, complex };

// Multiplications per sample: one per coefficient pair, plus the middle tap of an odd length.
inline int64_t pairsOf(int32_t L) { return L / 2 + L % 2; }

// One channel of L coefficients and M samples. Real parts and imaginary parts (complex only) are
// held apart, as the host arrays hold them.
struct Signals {
    int32_t L = 0;
    int32_t M = 0;
    Kind kind = Kind::real;
    std::vector<double> bRe, bIm;    // numerator, antisymmetric: b[L-1-k] = -b[k], middle tap 0
    std::vector<double> xRe, xIm;    // M samples, k/32768 for random 16-bit k
    std::vector<double> ziRe, ziIm;  // L initial state elements, 16-bit like the samples
};

// Coefficients are 16-bit values below 1/8 in magnitude, so that a 16/15 sum saturates now and
// then, not on every sample.
inline Signals makeSignals(Kind kind, int32_t L, int32_t M, uint32_t seed = 20261218) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> sample(-32768, 32767);
    std::uniform_int_distribution<int32_t> coefficient(-4096, 4095);
    auto fill = [&](std::vector<double>& v, size_t n, auto& distribution) {
        v.resize(n);
        for (double& e : v) e = distribution(random) / 32768.0;
    };
    Signals s;
    s.L = L;
    s.M = M;
    s.kind = kind;
    auto antisymmetric = [&](std::vector<double>& b) {
        fill(b, static_cast<size_t>(L), coefficient);
        for (int32_t k = 0; k < L / 2; ++k) b[static_cast<size_t>(L - 1 - k)] = -b[static_cast<size_t>(k)];
        if (L % 2 != 0) b[static_cast<size_t>(L / 2)] = 0.0;
    };
    antisymmetric(s.bRe);
    fill(s.xRe, static_cast<size_t>(M), sample);
    fill(s.ziRe, static_cast<size_t>(L), sample);
    if (kind == Kind::complex) {
        antisymmetric(s.bIm);
        fill(s.xIm, static_cast<size_t>(M), sample);
        fill(s.ziIm, static_cast<size_t>(L), sample);
    }
    return s;
}

// The three quantizers the arithmetic applies; the precision-only inputs are "none".
struct QuantizerSet {
    std::shared_ptr<Quantizer> multiplicand, product, sum;
};

inline QuantizerSet formatQuantizers(const std::string& format) {
    return {kov::makeQuantizer(format), kov::makeQuantizer(format), kov::makeQuantizer(format)};
}

// The nine inputs of a call, owned.
class CallInputs {
public:
    CallInputs(const Signals& s, const QuantizerSet& q) {
        numerator_ = kov::makeDoubleMatrix(1, s.L, s.bRe, s.bIm);
        x_ = kov::makeDoubleMatrix(s.M, 1, s.xRe, s.xIm);
        zi_ = kov::makeDoubleMatrix(s.L, 1, s.ziRe, s.ziIm);
        const std::shared_ptr<Quantizer> none = kov::makeQuantizer("none");
        const std::shared_ptr<Quantizer> all[6] = {none, none, none, q.multiplicand, q.product, q.sum};
        for (int i = 0; i < 6; ++i) quantizers_[i] = kov::makeQuantizerArray(all[i]);
        pointers_ = {numerator_.get(), x_.get(), zi_.get()};
        for (const kov::Array& a : quantizers_) pointers_.push_back(a.get());
    }
    std::span<const HostArray* const> inputs() const { return pointers_; }
    // Bytes of double data the three numeric inputs hold.
    int64_t dataBytes() const {
        int64_t total = 0;
        for (const HostArray* a : {numerator_.get(), x_.get(), zi_.get()}) {
            total += static_cast<int64_t>(ulaGetNumberOfElements(a)) * (ulaHasImaginaryData(a) ? 16 : 8);
        }
        return total;
    }

private:
    kov::Array numerator_, x_, zi_;
    kov::Array quantizers_[6];
    std::vector<const HostArray*> pointers_;
};

inline const kov::Plugin& brovatilModule() {
    static const kov::Plugin plugin(KOV_PLUGIN_PATH);
    return plugin;
}

}  // namespace bench
