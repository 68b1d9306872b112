// A quantizer a caller writes for itself, outside the host's library: fixed-point floor/saturate on
// double-mode numbers. Its class is defined in its own file, so that every call to it is a real
// virtual call, as it is from the plug-in.
#pragma once

#include <cstdint>
#include <memory>

#include "host/quantizer.hpp"

namespace bench {

// W bits, F fraction bits, W <= 53. Counts saturations in `counter`. Refuses multiple-precision
// numbers (it aborts the benchmark): it is meant for double mode only.
std::shared_ptr<Quantizer> makeCallerFixedQuantizer(int32_t wordLength, int32_t fractionLength);

}  // namespace bench
