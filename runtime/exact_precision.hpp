// The working precision at which every step of a filter call is exact before it is quantized.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "host/export.hpp"
#include "runtime/quantizers.hpp"

namespace kov {

// The values of a call as the entry point receives them. An operand is complex when its flag is
// set; its imaginary span then holds one value per real one (an empty span reads as zeros). The
// state is L by N, column-major; an empty state reads as zeros.
struct FilterOperands {
    std::span<const double> coefficientsReal, coefficientsImag;
    std::span<const double> signalReal, signalImag;
    std::span<const double> stateReal, stateImag;
    bool complexCoefficients = false;
    bool complexSignal = false;
    bool complexState = false;
};

struct ExactPrecision {
    // The working precision to install: at least `calledPrecision`, and every fold, product,
    // complex combination and sum of the call is exact at it, in the number mode it selects.
    // When `exact` is false no precision up to number::maxPrecision is enough, and `bits` is
    // `calledPrecision`.
    uint32_t bits = 0;
    bool exact = false;
    // The significant bits of the widest value the arithmetic forms.
    uint64_t widestValue = 0;
};

// Worked out from the formats of the three arithmetic quantizers and from the significant bits
// and magnitudes of the coefficients, the signal and the initial state as given: every value the
// arithmetic forms is bounded (magnitude, lowest bit, significant bits), step by step in the
// kernel's order, and the precision is the widest such value, raised above 53 bits where a value
// lies outside the double exponent range. Exactness before each quantizer is also what makes
// quantizing the rounded value equal quantizing the exact one for every format and rounding, the
// statistics included: a directed rounding and the inexact count depend on every bit of the
// value. `calledPrecision` is the working precision the six quantizers give by themselves.
KOV_HOST_API ExactPrecision exactWorkingPrecision(const FilterOperands& operands, const QuantizerFormat& multiplicand,
                                                  const QuantizerFormat& product, const QuantizerFormat& sum,
                                                  uint32_t calledPrecision);

// A few of `values` that bound them all as exactWorkingPrecision reads a signal: the first of the
// largest magnitude, of the lowest set bit and of the most significant bits among the finite
// nonzero ones, in their order, then the first Inf or NaN if there is one. A call given these as
// its signal works at the precision a call given all the values works at, so the bounding values
// of the parts of a signal, gathered, stand for the whole signal.
KOV_HOST_API std::vector<double> boundingValues(std::span<const double> values);

// A quantizer that leaves values unchanged and asks for `bits` of precision: put into a
// precision-only slot, it installs that working precision.
KOV_HOST_API std::shared_ptr<FormatQuantizer> makePrecisionQuantizer(uint32_t bits);

}  // namespace kov
