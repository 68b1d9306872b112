// The one entry point a plug-in exports and the host calls.
#pragma once

#include <cstdint>

#include "host/array.hpp"

#define KOV_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// outputs: room for at least three handles, all null on entry; inputs: nInputs borrowed arrays.
using KovFunction = void (*)(int32_t nOutputs, HostArray* outputs[], int32_t nInputs,
                             const HostArray* inputs[]);

inline constexpr const char* kovEntryPointName = "kovFunction";
