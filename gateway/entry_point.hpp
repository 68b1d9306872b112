// The body of kovFunction, which the module exports.
#pragma once

#include <cstdint>

#include "filter/kernel.hpp"
#include "host/array.hpp"

namespace brovatil {

// Exactly nine inputs (numerator, X, ZI and six quantizers) and at most three outputs: Y, ZF and,
// when exactly three are asked for (trace mode), stepCounts. Every failure is raised through
// kovErrMsgTxt; the first failing check decides the message. Returns the path the kernel took, for
// the tests that check a fast path is taken.
KernelPath gateway(int32_t nOutputs, HostArray* outputs[], int32_t nInputs, const HostArray* inputs[]);

}  // namespace brovatil
