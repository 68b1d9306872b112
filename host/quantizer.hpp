// The interface every quantizer object offers to a plug-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/export.hpp"
#include "host/number.hpp"
#include "host/quantizer_rule.hpp"

class KOV_HOST_API Quantizer {
public:
    virtual ~Quantizer();
    // Replaces the value of `value` by its quantized value, in place.
    virtual void quantize(number* value) = 0;

    // Whether quantizeBatch may stand in for one-at-a-time quantize calls on double-mode numbers:
    // true only for a quantizer whose result depends on nothing but the value and that never ends
    // the call, so that values grouped in any way give the same results and the same statistics.
    virtual bool quantizesBatches() const noexcept { return false; }
    // Quantizes `count` doubles in place, exactly as quantize() would on double-mode numbers
    // holding them, one after another.
    virtual void quantizeBatch(double* values, std::size_t count);
    // The rule of a quantizer whose results a kernel may compute itself in vector registers (with
    // the steps of runtime/quantize/lanes.hpp), or false. A kernel that applied it hands back what
    // it saw with addTally; in error mode it must stop at the first overflow itself.
    virtual bool registerRule(kov::QuantizerRule* /*rule*/) const noexcept { return false; }
    virtual void addTally(const kov::QuantizerStatistics& /*tally*/) {}
    // The format of a fixed-point quantizer whose results on multiple-precision numbers a kernel
    // may compute itself on scaled integers (with runtime/quantize/integer.hpp), or false. A kernel
    // that applied it hands back what it saw with addTally, and stops at an overflow in error mode.
    virtual bool fixedPointRule(kov::FixedPointRule* /*rule*/) const noexcept { return false; }

    // For calls that filter on several threads: a quantizer of the same rule and precision with
    // nothing counted yet, which one thread applies instead of this one. Null (the default) when
    // the quantizer cannot be split so, because its results or effects may depend on more than
    // each value (a caller's own class): such a call stays on one thread.
    virtual std::unique_ptr<Quantizer> threadCopy() const { return nullptr; }
    // Adds what a copy made by threadCopy saw to this quantizer's counter and statistics: the
    // outcome is what this quantizer holds after seeing the copy's values itself, in any order.
    virtual void mergeThreadCopy(const Quantizer& /*copy*/) {}
    // Whether the results and effects of quantize depend on nothing but the value it is given (not
    // on the number object it is handed), so that a kernel may apply it to numbers of its own. By
    // default, whether the quantizer offers thread copies, which says as much.
    virtual bool quantizesValuesAlone() const;

    // The precision, in number bits, that values passing this quantizer need.
    uint32_t precision = 0;
    // Overflows since the quantizer was made or last reset, counted modulo 2^32.
    int32_t counter = 0;

protected:
    Quantizer() = default;
    explicit Quantizer(uint32_t neededPrecision) : precision(neededPrecision) {}
    Quantizer(const Quantizer&) = default;
    Quantizer& operator=(const Quantizer&) = default;
};
