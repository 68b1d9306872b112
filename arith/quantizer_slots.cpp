// The quantizer slots and the working precision.
#include "arith/quantizer_slots.hpp"

#include <algorithm>

namespace brovatil {

// Gives each thread its own slots, null until a call fills them, and derives the call's working
// precision from them.
constinit thread_local QuantizerSlots quantizerSlots [[gnu::tls_model("initial-exec")]];

uint32_t workingPrecision() {
    const Quantizer* all[] = {quantizerSlots.precisionOnly[0], quantizerSlots.precisionOnly[1],
                              quantizerSlots.precisionOnly[2], quantizerSlots.multiplicand,
                              quantizerSlots.product, quantizerSlots.sum};
    uint32_t widest = 0;
    // Each slot is dereferenced here, so all six must be filled first.
    for (const Quantizer* quantizer : all) widest = std::max(widest, quantizer->precision);
    return widest;
}

}  // namespace brovatil
