// Direct MPFR access to a multiple-precision number, for the quantizer library and the front ends.
#pragma once

#include <mpfr.h>

#include "host/export.hpp"
#include "host/number.hpp"

// The storage of a multiple-precision number. `value` is the first member, so a Multiple* may also
// be read as an mpfr_ptr.
struct number::Multiple {
    mpfr_t value;
    // Links the block into its thread's free list while no number owns it.
    number::Multiple* nextFree = nullptr;
};

namespace kov {

// The MPFR value of a multiple-precision number (`n.isMultiplePrecision()` must hold). Its MPFR
// precision is max(n.precision(), 2); a writer must keep that precision (mpfr_set_prec is not
// allowed: the block returns to a free list keyed by it).
inline mpfr_ptr mpfrOf(const number& n) { return n.multipleValue()->value; }

// A multiple-precision number of `precision` bits (forced, whatever the precision), holding
// `value` rounded to nearest even at MPFR precision max(precision, 2). A precision above
// number::maxPrecision raises the host error of the precision cap.
inline number makeMultipleNumber(mpfr_srcptr value, unsigned long precision) {
    number result(0.0, precision, true);
    mpfr_set(mpfrOf(result), value, MPFR_RNDN);
    return result;
}

// Gives the calling thread MPFR's widest exponent range. MPFR keeps the range per thread; every
// slow path of number calls this, so only code running MPFR operations in a thread that has not yet
// built, copied or computed a multiple-precision number needs to call it itself.
KOV_HOST_API void useWideMpfrExponentRange() noexcept;

// Whether a number::WideRangeScope is open on the calling thread, so that the range is the wide
// one already. Within the host library only: its hot paths test it inline before they call the
// function above.
extern constinit thread_local bool wideRangeHeld [[gnu::tls_model("initial-exec")]];
inline void keepWideMpfrExponentRange() noexcept {
    if (!wideRangeHeld) useWideMpfrExponentRange();
}

}  // namespace kov
