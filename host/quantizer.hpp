// The interface every quantizer object offers to a plug-in.
#pragma once

#include <cstdint>

#include "host/export.hpp"
#include "host/number.hpp"

class KOV_HOST_API Quantizer {
public:
    virtual ~Quantizer();
    // Replaces the value of `value` by its quantized value, in place.
    virtual void quantize(number* value) = 0;

    // The precision, in number bits, that values passing this quantizer need.
    uint32_t precision = 0;
    // Overflows since the quantizer was made or last reset, counted modulo 2^32.
    int32_t counter = 0;

protected:
    Quantizer() = default;
    explicit Quantizer(uint32_t neededPrecision) : precision(neededPrecision) {}
    Quantizer(const Quantizer&) = default;
    Quantizer& operator=(const Quantizer&) = default;
};
