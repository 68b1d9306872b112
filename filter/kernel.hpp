// The antisymmetric FIR kernel, the channel loop and the trace mode, for each operand variant.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "filter/variants.hpp"
#include "host/array.hpp"
#include "numbers/conversions.hpp"
#include "numbers/number_array.hpp"

namespace brovatil {

// The counts of a call: L filter length, M samples per channel, S state length, N channels.
struct FilterShape {
    int32_t L = 0;
    int32_t M = 0;
    int32_t S = 0;
    int32_t N = 0;
    bool traceMode = false;
};

// Where runFilter stores its outputs: ZF, and in trace mode stepCounts; `y`, when given, is Y's
// host array (made to fill, M by N), which a call may write directly.
struct FilterPlaces {
    HostArray** zf = nullptr;
    HostArray** stepCounts = nullptr;
    HostArray* y = nullptr;
};

// Which representation of the values filtered the channels of a call: numbers one at a time,
// blocks of doubles through the quantizers' batches, vector registers with the quantizers' rules
// applied in the kernel, in multiple precision scaled integers with fixed-point rules applied in
// the kernel, or (the other multiple-precision calls) numbers one at a time in reused scratch
// numbers. The faster ones give exactly what the first gives.
enum class KernelPath { none, oneAtATime, blocks, registers, integers, multiplePrecision };

// Filters the M samples of one channel, one value at a time. y: M output elements, accumulated
// into; s: the channel's state vector of S elements, rewritten in place; b: the coefficients
// (only b[0..P-1] and, for odd L, b[P] are read); x: M input elements. Raises the length error
// when S != L.
template <class V>
void filterColumn(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                  const typename V::signal* x, int32_t L, int32_t M, int32_t S);

// Filters all N channels and stores ZF (S by N); in trace mode filters channel 0 sample by
// sample, storing the state history (S by M+1) as ZF and the per-sample overflow counts (M by 1)
// as stepCounts. Returns the path the channels took (none when no channel was filtered).
template <class V>
KernelPath runFilter(NumberArray<typename V::state>& y, NumberArray<typename V::state>& state,
                     const NumberArray<typename V::coefficient>& numerator,
                     const NumberArray<typename V::signal>& x, const FilterShape& shape, FilterPlaces places);

// X of a call: its host array (M by N) and, once built, its numbers. A double-mode call filtered
// in blocks on several threads builds only each block's numbers, from the doubles, on the thread
// that filters it; other calls build them all, with the same precision and force flag.
template <class Signal>
class SignalInput {
public:
    // The numbers are those a conversion of X would build now; multiple-precision ones are built
    // now, in their place in the order of the call's numbers, and afterwards the default precision
    // is `workingPrecision`, as after any conversion.
    SignalInput(const HostArray* array, int32_t M, int32_t N, uint32_t workingPrecision)
        : array_(array), count_(static_cast<int64_t>(M) * N) {
        if (!doubleMode_) numbers_.emplace(toNumbers<Signal>(array, M, N, workingPrecision));
        number::setDefaultPrecision(workingPrecision, false);
    }

    bool built() const { return numbers_.has_value(); }
    // The numbers, built now (on the call's threads) if they were not yet.
    const NumberArray<Signal>& numbers() {
        if (!numbers_) {
            const double* re = real();
            const double* im = imag();
            numbers_.emplace(count_, doubleMode_, [&](Signal* place, int64_t i) {
                buildFromDoubles(place, re, im, i, precision_, force_);
            });
        }
        return *numbers_;
    }
    const double* real() const { return ulaGetRealData(array_); }
    // Null for real numbers, and where X has no imaginary data.
    const double* imag() const {
        return std::is_same_v<Signal, ComplexNumber> && ulaHasImaginaryData(array_) ? ulaGetImaginaryData(array_)
                                                                                      : nullptr;
    }
    unsigned long precision() const { return precision_; }
    bool force() const { return force_; }
    void release() noexcept {
        if (numbers_) numbers_->release();
    }

private:
    const HostArray* array_;
    int64_t count_;
    unsigned long precision_ = number::getDefaultPrecision();
    bool force_ = number::getDefaultForceMultiplePrecision();
    bool doubleMode_ = zeroIsDoubleMode();
    std::optional<NumberArray<Signal>> numbers_;
};

// As above, with the outputs built by runFilter (at zero) into `y` where it needs them, and X's
// numbers built where needed; where it does not build Y's (a double-mode call filtered in blocks
// on several threads), it has written the outputs into places.y instead.
template <class V>
KernelPath runFilter(std::optional<NumberArray<typename V::state>>& y, NumberArray<typename V::state>& state,
                     const NumberArray<typename V::coefficient>& numerator, SignalInput<typename V::signal>& x,
                     const FilterShape& shape, FilterPlaces places);

#define BROVATIL_DECLARE_VARIANT(V)                                                               \
    extern template void filterColumn<V>(V::state*, V::state*, const V::coefficient*,             \
                                         const V::signal*, int32_t, int32_t, int32_t);            \
    extern template KernelPath runFilter<V>(NumberArray<V::state>&, NumberArray<V::state>&,       \
                                            const NumberArray<V::coefficient>&,                   \
                                            const NumberArray<V::signal>&, const FilterShape&,    \
                                            FilterPlaces);                                        \
    extern template KernelPath runFilter<V>(std::optional<NumberArray<V::state>>&, NumberArray<V::state>&, \
                                            const NumberArray<V::coefficient>&, SignalInput<V::signal>&, \
                                            const FilterShape&, FilterPlaces);
BROVATIL_FOR_EACH_VARIANT(BROVATIL_DECLARE_VARIANT)
#undef BROVATIL_DECLARE_VARIANT

}  // namespace brovatil
