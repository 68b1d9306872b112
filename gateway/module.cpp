// The module's only exported symbol.
#include "gateway/entry_point.hpp"
#include "host/plugin_entry.hpp"

// Forwards the host's call unchanged to gateway and drops the kernel path it returns.
KOV_PLUGIN_EXPORT void kovFunction(int32_t nOutputs, HostArray* outputs[], int32_t nInputs,
                                   const HostArray* inputs[]) {
    brovatil::gateway(nOutputs, outputs, nInputs, inputs);
}
