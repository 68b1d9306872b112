// The multiple-precision side of number: MPFR storage, its per-thread reuse, and the slow paths.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <string>

#include <mpfr.h>

#include "host/number.hpp"
#include "runtime/error.hpp"
#include "runtime/gmp_reserve.hpp"
#include "runtime/number_access.hpp"

uint32_t number::defaultPrecision_ = number::doublePrecision;
bool number::defaultForceMultiplePrecision_ = false;

// Initial-exec, as the plug-in's quantizer slots: read before every multiple-precision operation,
// without a look-up function.
constinit thread_local bool kov::wideRangeHeld [[gnu::tls_model("initial-exec")]] = false;

void kov::useWideMpfrExponentRange() noexcept {
    if (wideRangeHeld) return;
    if (mpfr_get_emin() != mpfr_get_emin_min()) mpfr_set_emin(mpfr_get_emin_min());
    if (mpfr_get_emax() != mpfr_get_emax_max()) mpfr_set_emax(mpfr_get_emax_max());
}

number::WideRangeScope::WideRangeScope() : outer_(kov::wideRangeHeld) {
    kov::useWideMpfrExponentRange();
    kov::wideRangeHeld = true;
}

number::WideRangeScope::~WideRangeScope() { kov::wideRangeHeld = outer_; }

namespace {

using Multiple = number::Multiple;

// Wide floating formats must never meet MPFR's default exponent range: widen it for the thread
// that loads the library (other threads get it on their first multiple-precision operation).
[[maybe_unused]] const bool wideRangeAtLoad = (kov::useWideMpfrExponentRange(), true);

// Released blocks are kept per thread, on a few shelves of one MPFR precision each, so that a loop
// of multiple-precision arithmetic reuses its temporaries instead of calling mpfr_init2 and
// mpfr_clear for each of them. A shelf that runs empty may take another precision; when every shelf
// holds another precision, the least recently used one is emptied for the new one.
constexpr int shelfCount = 8;
constexpr int blocksPerShelf = 64;

struct Shelf {
    mpfr_prec_t precision = 0;
    int count = 0;
    uint64_t lastUse = 0;
    Multiple* first = nullptr;
};

// Trivially destructible, so a number destroyed after its thread's cleanup (a static number at
// exit) still finds `closed` and frees its block directly.
struct FreeBlocks {
    Shelf shelves[shelfCount];
    uint64_t uses = 0;
    bool opened = false;  // the cleanup below is registered for this thread
    bool closed = false;  // the cleanup has run: nothing is shelved any more
};
constinit thread_local FreeBlocks freeBlocks;

// A block and its significand in one allocation of ours (MPFR's custom interface), so that running
// out of memory throws std::bad_alloc here, where every caller can unwind, instead of ending the
// process inside GMP. MPFR never reallocates such a significand; nothing may call mpfr_clear or
// mpfr_set_prec on it.
Multiple* makeBlock(mpfr_prec_t precision) {
    static_assert(sizeof(Multiple) % alignof(mp_limb_t) == 0, "the significand follows the block");
    void* memory = ::operator new(sizeof(Multiple) + mpfr_custom_get_size(precision));
    auto* block = new (memory) Multiple;
    void* significand = static_cast<char*>(memory) + sizeof(Multiple);
    mpfr_custom_init(significand, precision);
    mpfr_custom_init_set(block->value, MPFR_ZERO_KIND, 0, precision, significand);
    return block;
}

void destroyBlock(Multiple* block) noexcept {
    block->~Multiple();
    ::operator delete(block);
}

void emptyShelf(Shelf& shelf) noexcept {
    while (shelf.first != nullptr) {
        Multiple* block = shelf.first;
        shelf.first = block->nextFree;
        destroyBlock(block);
    }
    shelf.count = 0;
}

// Frees the shelved blocks when its thread ends.
struct FreeBlocksCleanup {
    bool registered = false;
    ~FreeBlocksCleanup() {
        for (Shelf& shelf : freeBlocks.shelves) emptyShelf(shelf);
        freeBlocks.closed = true;
    }
};
thread_local FreeBlocksCleanup freeBlocksCleanup;

// Called by every slow path before it touches MPFR: registers the thread's cleanup once, and
// restores the wide exponent range (MPFR keeps it per thread, and a caller may have narrowed it).
FreeBlocks& prepareThread() noexcept {
    FreeBlocks& blocks = freeBlocks;
    if (!blocks.opened) {
        blocks.opened = true;
        freeBlocksCleanup.registered = true;
    }
    kov::useWideMpfrExponentRange();
    return blocks;
}

// Every number block a value takes, new or reused, first makes sure GMP's reserve is held: a call
// that has spent it ends here with std::bad_alloc rather than later inside GMP.
Multiple* acquireBlock(mpfr_prec_t precision) {
    kov::ensureGmpReserve(static_cast<unsigned long>(precision));
    FreeBlocks& blocks = prepareThread();
    if (!blocks.closed) {
        for (Shelf& shelf : blocks.shelves) {
            if (shelf.count > 0 && shelf.precision == precision) {
                Multiple* block = shelf.first;
                shelf.first = block->nextFree;
                block->nextFree = nullptr;
                --shelf.count;
                shelf.lastUse = ++blocks.uses;
                return block;
            }
        }
    }
    return makeBlock(precision);
}

void releaseBlock(Multiple* block) noexcept {
    FreeBlocks& blocks = freeBlocks;
    // A thread that never acquired has no cleanup registered: it must not keep blocks.
    if (!blocks.opened || blocks.closed) {
        destroyBlock(block);
        return;
    }
    const mpfr_prec_t precision = mpfr_get_prec(block->value);
    Shelf* match = nullptr;
    Shelf* vacant = nullptr;
    Shelf* oldest = &blocks.shelves[0];
    for (Shelf& shelf : blocks.shelves) {
        if (shelf.count > 0 && shelf.precision == precision) {
            match = &shelf;
            break;
        }
        if (shelf.count == 0 && vacant == nullptr) vacant = &shelf;
        if (shelf.lastUse < oldest->lastUse) oldest = &shelf;
    }
    Shelf* target = match != nullptr ? match : vacant;
    if (target == nullptr) {
        emptyShelf(*oldest);
        target = oldest;
    }
    if (target->count == blocksPerShelf) {
        destroyBlock(block);
        return;
    }
    target->precision = precision;
    block->nextFree = target->first;
    target->first = block;
    ++target->count;
    target->lastUse = ++blocks.uses;
}

void checkPrecision(unsigned long precision) {
    if (precision > number::maxPrecision) {
        kov::raiseHostError("number: precision of " + std::to_string(precision) +
                            " bits exceeds the supported maximum of " +
                            std::to_string(number::maxPrecision) + " bits.");
    }
}

// MPFR needs two bits at least.
mpfr_prec_t mpfrPrecision(unsigned long precision) {
    return static_cast<mpfr_prec_t>(std::max(precision, 2UL));
}

// A double-mode operand as an MPFR value of 53 bits on the stack, exactly (sign of zero, Inf and NaN
// included), so that a mixed operation is one MPFR operation on two MPFR values: rounded once at
// the result's precision, as the _d functions round it, without their saving and restoring of
// the exponent range around it. The significand is the double's, moved to the top of one limb
// (what mpfr_set_d makes of it, without its calls); MPFR's exponent e has 2^(e-1) <= |x| < 2^e.
class DoubleOperand {
public:
    explicit DoubleOperand(double value) {
        static_assert(GMP_NUMB_BITS == 64, "a double's significand fills the top of one limb");
        const auto bits = std::bit_cast<uint64_t>(value);
        const int sign = (bits >> 63) != 0 ? -1 : 1;
        const auto field = static_cast<int>((bits >> 52) & 0x7ff);
        const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
        int kind = MPFR_REGULAR_KIND;
        mpfr_exp_t exponent = 0;
        limbs_[0] = 0;
        if (field == 0x7ff) {
            kind = fraction != 0 ? MPFR_NAN_KIND : MPFR_INF_KIND;
        } else if (field == 0 && fraction == 0) {
            kind = MPFR_ZERO_KIND;
        } else if (field == 0) {
            // Subnormal: |x| = fraction * 2^-1074.
            const int shift = std::countl_zero(fraction);
            limbs_[0] = fraction << shift;
            exponent = (64 - shift) - 1074;
        } else {
            limbs_[0] = (fraction | (uint64_t{1} << 52)) << 11;
            exponent = field - 1022;
        }
        // A NaN is positive, as mpfr_set_d leaves the sign of the zero it starts from.
        mpfr_custom_init_set(value_, kind == MPFR_NAN_KIND ? kind : sign * kind, exponent, number::doublePrecision,
                             limbs_);
    }
    mpfr_srcptr get() const { return value_; }

private:
    mp_limb_t limbs_[1];
    mpfr_t value_;
};

// The three operations on every mix of modes (a slow path has one multiple-precision operand at
// least), each rounded once at `result`'s precision.
template <int (*operation)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr, mpfr_rnd_t)>
void apply(mpfr_ptr result, const number& left, const number& right) {
    if (left.isMultiplePrecision() && right.isMultiplePrecision()) {
        operation(result, kov::mpfrOf(left), kov::mpfrOf(right), MPFR_RNDN);
    } else if (left.isMultiplePrecision()) {
        const DoubleOperand operand(right.doubleValue());
        operation(result, kov::mpfrOf(left), operand.get(), MPFR_RNDN);
    } else {
        const DoubleOperand operand(left.doubleValue());
        operation(result, operand.get(), kov::mpfrOf(right), MPFR_RNDN);
    }
}

}  // namespace

void number::setDefaultPrecision(unsigned long precision, bool forceMultiplePrecision) {
    checkPrecision(precision);
    defaultPrecision_ = static_cast<uint32_t>(precision);
    defaultForceMultiplePrecision_ = forceMultiplePrecision;
}

void number::initMultiple(double value, unsigned long precision) {
    checkPrecision(precision);
    held_.mp = acquireBlock(mpfrPrecision(precision));
    mpfr_set_d(held_.mp->value, value, MPFR_RNDN);
    precision_ = static_cast<uint32_t>(precision);
    multiple_ = true;
}

void number::initCopy(const number& other) {
    held_.mp = acquireBlock(mpfr_get_prec(other.held_.mp->value));
    mpfr_set(held_.mp->value, other.held_.mp->value, MPFR_RNDN);
    precision_ = other.precision_;
    multiple_ = true;
}

void number::releaseMultiple() noexcept { releaseBlock(held_.mp); }

// The paths below take a block only through acquireBlock, which prepares the thread for it; on
// their own they need only the exponent range.
void number::assignMultiple(double value) {
    kov::keepWideMpfrExponentRange();
    mpfr_set_d(held_.mp->value, value, MPFR_RNDN);
}

void number::assignSlow(const number& other) {
    if (this == &other) return;
    if (!other.multiple_) {
        if (multiple_) releaseBlock(held_.mp);
        held_.value = other.held_.value;
        multiple_ = false;
    } else {
        kov::keepWideMpfrExponentRange();
        const mpfr_prec_t precision = mpfr_get_prec(other.held_.mp->value);
        if (!multiple_ || mpfr_get_prec(held_.mp->value) != precision) {
            // Acquire before releasing: if the allocation fails, *this is left as it was.
            Multiple* block = acquireBlock(precision);
            if (multiple_) releaseBlock(held_.mp);
            held_.mp = block;
            multiple_ = true;
        }
        mpfr_set(held_.mp->value, other.held_.mp->value, MPFR_RNDN);
    }
    precision_ = other.precision_;
}

namespace {

// Whether an MPFR operation in place at `precision` needs nothing done first: the thread's MPFR
// range is the wide one (a WideRangeScope is open) and GMP's reserve covers the precision. Both
// inline, one load and compare each.
inline bool readyInPlace(mpfr_prec_t precision) {
    return kov::wideRangeHeld &&
           kov::gmpReserveHeld.load(std::memory_order_acquire) >= kov::gmpReserveBytes(static_cast<unsigned long>(precision));
}

}  // namespace

// The loops' case first: a multiple-precision result in place, at the MPFR precision this number
// already has, on a thread ready for it; with both operands multiple-precision here, with one in
// double mode (as a coefficient may be: one MPFR operand of 53 bits) in assignMixedInPlace.
// Anything else goes to assignResultGeneral, which also widens the range and restores the reserve
// where needed: the paths here call nothing but the operation, and keep no stack frame for it.
template <number::Operation operation>
void number::assignResultSlow(const number& a, const number& b) {
    const uint32_t resultPrecision = std::max(a.precision_, b.precision_);
    if (!multiple_ || mpfr_get_prec(held_.mp->value) != mpfrPrecision(resultPrecision) ||
        !readyInPlace(mpfr_get_prec(held_.mp->value))) {
        assignResultGeneral(a, b, operation);
        return;
    }
    if (!a.multiple_ || !b.multiple_) {
        assignMixedInPlace<operation>(a, b);
        return;
    }
    precision_ = resultPrecision;
    constexpr auto mpfrOperation =
        operation == Operation::add ? mpfr_add : operation == Operation::subtract ? mpfr_sub : mpfr_mul;
    mpfrOperation(held_.mp->value, a.held_.mp->value, b.held_.mp->value, MPFR_RNDN);
}

// In place, ready (as assignResultSlow found it), one operand in double mode at least.
template <number::Operation operation>
void number::assignMixedInPlace(const number& a, const number& b) {
    if (!a.multiple_ && !b.multiple_) {
        assignResultGeneral(a, b, operation);
        return;
    }
    precision_ = std::max(a.precision_, b.precision_);
    constexpr auto mpfrOperation =
        operation == Operation::add ? mpfr_add : operation == Operation::subtract ? mpfr_sub : mpfr_mul;
    apply<mpfrOperation>(held_.mp->value, a, b);
}

template void number::assignResultSlow<number::Operation::add>(const number&, const number&);
template void number::assignResultSlow<number::Operation::subtract>(const number&, const number&);
template void number::assignResultSlow<number::Operation::multiply>(const number&, const number&);

void number::assignResultGeneral(const number& a, const number& b, Operation operation) {
    const uint32_t resultPrecision = std::max(a.precision_, b.precision_);
    if (!a.multiple_ && !b.multiple_) {
        // A double-mode result, as the copy of a double-mode a would be.
        const double value = operation == Operation::add        ? a.held_.value + b.held_.value
                             : operation == Operation::subtract ? a.held_.value - b.held_.value
                                                                : a.held_.value * b.held_.value;
        if (multiple_) releaseBlock(held_.mp);
        held_.value = value;
        multiple_ = false;
        precision_ = resultPrecision;
        return;
    }
    kov::keepWideMpfrExponentRange();
    const mpfr_prec_t target = mpfrPrecision(resultPrecision);
    // An operation in place takes no block, but its temporaries may meet a failed allocation inside
    // GMP: it too makes sure the reserve is held, so that a loop that reuses its numbers ends with
    // std::bad_alloc here once the reserve is spent.
    kov::ensureGmpReserve(static_cast<unsigned long>(target));
    // In place when this number already has the result's MPFR precision (MPFR allows the result to
    // alias an operand); otherwise into a fresh block.
    const bool inPlace = multiple_ && mpfr_get_prec(held_.mp->value) == target;
    Multiple* result = inPlace ? held_.mp : acquireBlock(target);
    switch (operation) {
    case Operation::add:
        apply<mpfr_add>(result->value, a, b);
        break;
    case Operation::subtract:
        apply<mpfr_sub>(result->value, a, b);
        break;
    case Operation::multiply:
        apply<mpfr_mul>(result->value, a, b);
        break;
    }
    if (!inPlace) {
        if (multiple_) releaseBlock(held_.mp);
        held_.mp = result;
        multiple_ = true;
    }
    precision_ = resultPrecision;
}

double number::toDoubleSlow() const {
    kov::keepWideMpfrExponentRange();
    return mpfr_get_d(held_.mp->value, MPFR_RNDN);
}
