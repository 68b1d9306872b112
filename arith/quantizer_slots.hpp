// The six process-wide quantizer slots of a call, which the arithmetic reads, and the working
// precision derived from them.
#pragma once

#include <cstdint>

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

// The largest precision of the six slots, compared unsigned.
uint32_t workingPrecision();

}  // namespace brovatil
