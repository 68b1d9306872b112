// Keeping GMP away from failed allocations: GMP and MPFR end the process when an allocation fails.
#pragma once

#include <cstddef>

namespace kov {

// Makes sure that a reserve for the temporaries of GMP and MPFR operations on values of
// `precision` bits is held, allocating it now if it is missing or too small; throws
// std::bad_alloc when it cannot be had. GMP's allocation functions (installed when the library is
// loaded) release the reserve and try again when an allocation fails, so the operation under way
// completes; the next number block a value takes (the next call of this) then has to restore the reserve
// first, so that a call running out of memory ends with std::bad_alloc at one of our own
// allocations instead of inside GMP.
void ensureGmpReserve(unsigned long precision);

}  // namespace kov
