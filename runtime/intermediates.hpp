// Every intermediate of the real filter for chosen samples, recomputed with the host's quantizers
// in the order the plug-in applies them, so that each step can be set beside the hardware's.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "host/export.hpp"
#include "host/number.hpp"
#include "runtime/quantizers.hpp"

namespace kov {

// One tap step of one sample. For a pair k (taps k and L-1-k) the fold is the sum-quantized
// difference s[k] - s[L-1-k]; the middle tap of an odd filter has no fold and multiplies s[P].
struct IntermediateStep {
    int64_t sample = 0;
    int32_t tap = 0;          // k, the coefficient index
    int32_t mirrorTap = 0;    // L-1-k for a pair, k itself for the middle tap
    bool middle = false;      // the middle tap: `fold` holds s[P] unquantized
    number fold = number(0.0, 0, false);              // Qs(s[k] - s[L-1-k])
    number multiplicand = number(0.0, 0, false);      // Qm(fold): the value operand after quantizing
    number product = number(0.0, 0, false);           // Qp(b[k] * multiplicand)
    number sum = number(0.0, 0, false);               // Qs(previous sum + product): the running sum of the sample
    bool foldOverflow = false;
    bool multiplicandOverflow = false;
    bool productOverflow = false;
    bool sumOverflow = false;
};

// The quantizers of a real filter call. `workingPrecision` is the largest precision of all six
// (the three that only widen the precision included), the precision every number of the call has.
struct IntermediateFormats {
    QuantizerFormat multiplicand;
    QuantizerFormat product;
    QuantizerFormat sum;
    uint32_t workingPrecision = 0;
};

// The steps of samples [first, last) of one real channel, numerator b (already coefficient-
// quantized), signal x (already input-quantized) and initial state zi (L values), in the order
// the filter makes them: sample by sample, pair 0 to P-1, then the middle tap. The quantizers
// are private copies, so no caller's statistics change. The last `sum` of a sample is its output
// before any output quantizer. An overflow of an `error` quantizer raises its HostError.
KOV_HOST_API std::vector<IntermediateStep> traceIntermediates(std::span<const double> b, std::span<const double> x,
                                                              std::span<const double> zi,
                                                              const IntermediateFormats& formats, int64_t first,
                                                              int64_t last);

}  // namespace kov
