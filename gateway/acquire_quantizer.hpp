// Acquiring the quantizers of a call through the host's object system, into the quantizer slots.
#pragma once

#include "arith/quantizer_slots.hpp"
#include "host/array.hpp"

namespace brovatil {

// Fills the slots from inputs[3] to inputs[8], each stored before the next input is examined. A
// non-quantizer ends the call with "This parameter must be a quantizer.".
void fillQuantizerSlots(const HostArray* const inputs[]);

}  // namespace brovatil
