// Shared pieces of the property tests: a seeded random source, random calls of the module in any
// variant, and reading their outputs back.
#pragma once

#include "support/statistics.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/array.hpp"
#include "runtime/quantizers.hpp"
#include "support/plugin_calls.hpp"
#include "support/reference_filter.hpp"

namespace properties {

class Random {
public:
    explicit Random(uint64_t seed) : engine_(seed) {}
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
    double real(double low, double high) { return std::uniform_real_distribution<double>(low, high)(engine_); }
    uint64_t bits64() { return engine_(); }
    // A multiple of 2^-fractionBits in [-limit, limit).
    double gridValue(int fractionBits, double limit) {
        const auto steps = static_cast<int>(std::ldexp(limit, fractionBits));
        return std::ldexp(uniform(-steps, steps - 1), -fractionBits);
    }

private:
    std::mt19937_64 engine_;
};

// Every rule of the random formats.
inline constexpr kov::RoundMode allRounds[] = {
    kov::RoundMode::floor,   kov::RoundMode::ceil,     kov::RoundMode::fix,      kov::RoundMode::away,
    kov::RoundMode::round,   kov::RoundMode::nearest,  kov::RoundMode::halfdown, kov::RoundMode::halfzero,
    kov::RoundMode::convergent, kov::RoundMode::halfodd};
inline constexpr kov::OverflowMode fixedOverflows[] = {kov::OverflowMode::saturate, kov::OverflowMode::wrap,
                                                       kov::OverflowMode::symmetric, kov::OverflowMode::zero,
                                                       kov::OverflowMode::error};
inline constexpr kov::OverflowMode floatingOverflows[] = {kov::OverflowMode::inf, kov::OverflowMode::saturate,
                                                          kov::OverflowMode::error};

inline constexpr double specialDoubles[] = {
    0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
    -std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(), 0.5, -0.5, 1.0, -1.0};
inline constexpr int specialDoubleCount = sizeof(specialDoubles) / sizeof(specialDoubles[0]);

inline std::string hexText(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%a", value);
    return buffer;
}

using testing_support::sameDouble;

using testing_support::Complex;
using testing_support::Kind;
using testing_support::VariantKinds;

// The data of one call: numerator (L), X (M by N), ZI (L by N), column-major, and which are complex.
struct CallData {
    VariantKinds kinds;
    int32_t L = 0;
    int32_t M = 0;
    int32_t N = 0;
    std::vector<Complex> b;
    std::vector<Complex> x;
    std::vector<Complex> zi;
    // ZI is passed complex in RRC, and in CC/CR/RC when `complexState` is set.
    bool complexState = false;

    bool ziComplex() const {
        return kinds.name == std::string("RRC") || (kinds.state == Kind::complex && complexState);
    }
    std::string describe() const {
        return std::string(kinds.name) + " L=" + std::to_string(L) + " M=" + std::to_string(M) +
               " N=" + std::to_string(N);
    }
};

// Random values on a grid of 2^-fractionBits within [-limit, limit); imaginary parts only where
// the operand is complex.
inline std::vector<Complex> gridValues(Random& random, size_t count, bool complex, int fractionBits,
                                       double limit) {
    std::vector<Complex> values;
    for (size_t i = 0; i < count; ++i) {
        const double re = random.gridValue(fractionBits, limit);
        const double im = complex ? random.gridValue(fractionBits, limit) : 0.0;
        values.emplace_back(re, im);
    }
    return values;
}

// A complex array keeps its imaginary data (and so its variant) even when it has no elements.
inline kov::Array arrayOf(std::vector<int32_t> dims, const std::vector<Complex>& values, bool complex) {
    if (complex && values.empty()) return kov::makeZeros(dims, true);
    return complex ? testing_support::doubles(dims, testing_support::realsOf(values),
                                              testing_support::imagsOf(values))
                   : testing_support::doubles(dims, testing_support::realsOf(values));
}

// The outputs of one completed call, as complex values (imaginary parts 0 for a real output).
struct CallResult {
    std::vector<Complex> y;
    std::vector<Complex> zf;  // ZF, or the state history in trace mode
    std::vector<int32_t> zfDims;
    std::vector<double> stepCounts;
    bool yComplex = false;
    bool zfComplex = false;
};

// Runs `data` through the module with the six quantizers (precision-only 1-3, multiplicand,
// product, sum); nOutputs 3 is trace mode.
inline CallResult runCall(const CallData& data, const std::vector<std::shared_ptr<Quantizer>>& quantizers,
                          int32_t nOutputs) {
    testing_support::Call call;
    call.numerator = arrayOf({data.L, 1}, data.b, data.kinds.coefficient == Kind::complex);
    call.x = arrayOf({data.M, data.N}, data.x, data.kinds.signal == Kind::complex);
    call.zi = arrayOf({data.L, data.N}, data.zi, data.ziComplex());
    call.setQuantizers(quantizers);
    const std::vector<kov::Array> outputs = call.run(nOutputs);
    CallResult result;
    result.y = testing_support::complexValues(outputs[0].get());
    result.yComplex = kov::isComplexMarked(outputs[0].get());
    result.zf = testing_support::complexValues(outputs[1].get());
    result.zfDims = kov::dimensions(outputs[1].get());
    result.zfComplex = kov::isComplexMarked(outputs[1].get());
    if (outputs[2] != nullptr) result.stepCounts = kov::realPart(outputs[2].get());
    return result;
}

}  // namespace properties
