// Whether a call can take the kernel in vector registers (filter/register_kernel.hpp).
#include "arith/quantizer_slots.hpp"
#include "filter/fast_kernels.hpp"
#include "host/quantizer_rule.hpp"

namespace brovatil {

bool registersAvailable() {
    kov::QuantizerRule rule;
    return quantizerSlots.multiplicand->registerRule(&rule) && quantizerSlots.product->registerRule(&rule) &&
           quantizerSlots.sum->registerRule(&rule);
}

}  // namespace brovatil
