// The six process-wide quantizer slots of a call, which the arithmetic reads, and the working
// precision derived from them.
#pragma once

#include <cstdint>

#include "host/quantizer.hpp"

namespace brovatil {

// Borrowed from the caller for the duration of a call; every call refills all six, in input order,
// before anything reads them.
struct QuantizerSlots {
    Quantizer* precisionOnly[3] = {nullptr, nullptr, nullptr};
    Quantizer* multiplicand = nullptr;
    Quantizer* product = nullptr;
    Quantizer* sum = nullptr;
};

extern QuantizerSlots quantizerSlots;

// The largest precision of the six slots, compared unsigned.
uint32_t workingPrecision();

}  // namespace brovatil
