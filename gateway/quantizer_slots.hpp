// The six process-wide quantizer slots of a call and the working precision derived from them.
#pragma once

#include <cstdint>

#include "host/array.hpp"
#include "host/quantizer.hpp"

namespace brovatil {

// Borrowed from the caller for the duration of a call; every call refills all six, in input order,
// before anything reads them. Each thread has its own slots: a call filtering on several threads
// puts each thread's copies of the quantizers into that thread's slots.
struct QuantizerSlots {
    Quantizer* precisionOnly[3] = {nullptr, nullptr, nullptr};
    Quantizer* multiplicand = nullptr;
    Quantizer* product = nullptr;
    Quantizer* sum = nullptr;
};

// Initial-exec: read like a global on every quantize call, without a look-up function.
extern constinit thread_local QuantizerSlots quantizerSlots [[gnu::tls_model("initial-exec")]];

// The quantizer an object array holds. A non-quantizer ends the call with
// "This parameter must be a quantizer.".
Quantizer* acquireQuantizer(const HostArray* input);

// Fills the slots from inputs[3] to inputs[8], each stored before the next input is examined.
void fillQuantizerSlots(const HostArray* const inputs[]);

// The largest precision of the six slots, compared unsigned.
uint32_t workingPrecision();

}  // namespace brovatil
