// Keeping GMP away from failed allocations: GMP and MPFR end the process when an allocation fails.
#pragma once

#include <atomic>
#include <cstddef>

namespace kov {

// The bytes a reserve for the temporaries of GMP and MPFR operations on values of `precision`
// bits must hold. An MPFR operation's temporaries are a few values of its precision: a product's
// double width and the scratch of GMP's multiplication, far less than this at every precision.
constexpr size_t gmpReserveBytes(unsigned long precision) {
    constexpr size_t limbBits = 64;
    constexpr size_t reserveLimbsPerPrecisionLimb = 32;
    constexpr size_t reserveBase = size_t{64} << 10;
    return reserveBase + reserveLimbsPerPrecisionLimb * ((precision + limbBits - 1) / limbBits) * sizeof(long);
}

// The size of the reserve held now, 0 while none is (it was spent, or never made).
extern std::atomic<size_t> gmpReserveHeld;

// Makes the reserve held, of gmpReserveBytes(precision) at least: allocates it, or throws
// std::bad_alloc when it cannot be had.
void restoreGmpReserve(unsigned long precision);

// Makes sure that a reserve for the temporaries of GMP and MPFR operations on values of
// `precision` bits is held, allocating it now if it is missing or too small; throws
// std::bad_alloc when it cannot be had. GMP's allocation functions (installed when the library is
// loaded) release the reserve and try again when an allocation fails, so the operation under way
// completes; the next operation then has to restore the reserve first, so that a call running out
// of memory ends with std::bad_alloc at one of our own allocations instead of inside GMP. Inline:
// every multiple-precision operation asks, and while the reserve is held the answer is one load
// and one compare.
inline void ensureGmpReserve(unsigned long precision) {
    if (gmpReserveHeld.load(std::memory_order_acquire) < gmpReserveBytes(precision)) restoreGmpReserve(precision);
}

}  // namespace kov
