// The host's number: an IEEE double in double mode, an MPFR value in multiple-precision mode.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "host/export.hpp"

// A value with a precision p (bits) and a mode fixed when it is built.
//
// Double mode (p <= 53, not forced): the value is a double and arithmetic is IEEE double
// arithmetic, inline, with no allocation. Multiple-precision mode (p > 53, or forced): the value is
// an MPFR number of max(p, 2) bits, rounded to nearest even at the result's precision.
//
// Arithmetic gives the result the larger of the two precisions, in multiple-precision mode when
// either operand is. Assigning a number copies value, precision and mode; assigning a double
// keeps the target's precision and mode.
class KOV_HOST_API number {
public:
    static constexpr unsigned long maxPrecision = 65536;
    static constexpr uint32_t doublePrecision = 53;

    number(double value, unsigned long precision, bool forceMultiplePrecision) {
        if (precision <= doublePrecision && !forceMultiplePrecision) {
            held_.value = value;
            precision_ = static_cast<uint32_t>(precision);
            multiple_ = false;
        } else {
            initMultiple(value, precision);
        }
    }
    number(const number& other) {
        if (!other.multiple_) {
            held_.value = other.held_.value;
            precision_ = other.precision_;
            multiple_ = false;
        } else {
            initCopy(other);
        }
    }
    // Leaves `other` a double-mode zero, safe to destroy or assign.
    number(number&& other) noexcept { takeFrom(other); }
    // Exchanges two numbers' values, precisions and modes; the MPFR storage changes owners with
    // them, none is taken or given back.
    friend void swap(number& a, number& b) noexcept {
        const Held held = a.held_;
        a.held_ = b.held_;
        b.held_ = held;
        std::swap(a.precision_, b.precision_);
        std::swap(a.multiple_, b.multiple_);
    }
    ~number() {
        if (multiple_) releaseMultiple();
    }

    number& operator=(double value) {
        if (!multiple_) {
            held_.value = value;
        } else {
            assignMultiple(value);
        }
        return *this;
    }
    number& operator=(const number& other) {
        if (!multiple_ && !other.multiple_) {
            held_.value = other.held_.value;
            precision_ = other.precision_;
        } else if (this != &other) {
            assignSlow(other);
        }
        return *this;
    }
    number& operator=(number&& other) noexcept {
        if (this != &other) {
            if (multiple_) releaseMultiple();
            takeFrom(other);
        }
        return *this;
    }

    number& operator+=(const number& other) {
        if (!multiple_ && !other.multiple_) {
            held_.value += other.held_.value;
            precision_ = std::max(precision_, other.precision_);
        } else {
            assignResultSlow<Operation::add>(*this, other);
        }
        return *this;
    }
    number& operator-=(const number& other) {
        if (!multiple_ && !other.multiple_) {
            held_.value -= other.held_.value;
            precision_ = std::max(precision_, other.precision_);
        } else {
            assignResultSlow<Operation::subtract>(*this, other);
        }
        return *this;
    }
    number& operator*=(const number& other) {
        if (!multiple_ && !other.multiple_) {
            held_.value *= other.held_.value;
            precision_ = std::max(precision_, other.precision_);
        } else {
            assignResultSlow<Operation::multiply>(*this, other);
        }
        return *this;
    }
    // *this = a - b, a + b, a * b: what copying a into this number and then applying the operation
    // with b gives (value, precision and mode), formed in one operation that keeps this number's
    // MPFR storage when it has the result's precision. This number may be a or b.
    void assignDifference(const number& a, const number& b) {
        if (!multiple_ && !a.multiple_ && !b.multiple_) {
            held_.value = a.held_.value - b.held_.value;
            precision_ = std::max(a.precision_, b.precision_);
        } else {
            assignResultSlow<Operation::subtract>(a, b);
        }
    }
    void assignProduct(const number& a, const number& b) {
        if (!multiple_ && !a.multiple_ && !b.multiple_) {
            held_.value = a.held_.value * b.held_.value;
            precision_ = std::max(a.precision_, b.precision_);
        } else {
            assignResultSlow<Operation::multiply>(a, b);
        }
    }
    number operator*(const number& other) const {
        number product(*this);
        product *= other;
        return product;
    }

    // Rounds to the nearest double.
    double todouble() const { return multiple_ ? toDoubleSlow() : held_.value; }

    static unsigned long getDefaultPrecision() { return defaultPrecision_; }
    static bool getDefaultForceMultiplePrecision() { return defaultForceMultiplePrecision_; }
    // Refuses a precision above maxPrecision with a host error.
    static void setDefaultPrecision(unsigned long precision, bool forceMultiplePrecision);

    // Host-side access, for the quantizers and the front ends.
    uint32_t precision() const { return precision_; }
    bool isMultiplePrecision() const { return multiple_; }
    // The double of a double-mode number.
    double doubleValue() const { return held_.value; }
    void setDoubleValue(double value) { held_.value = value; }
    struct Multiple;  // runtime-owned storage of an MPFR value

    // While one lives on a thread, the multiple-precision slow paths there take MPFR's exponent
    // range as the wide one it sets when it is made, instead of asking MPFR before each operation.
    // For loops that run nothing but number arithmetic and quantizers whose results and effects
    // depend on the value alone, none of which narrows the range. Scopes nest.
    class KOV_HOST_API WideRangeScope {
    public:
        WideRangeScope();
        ~WideRangeScope();
        WideRangeScope(const WideRangeScope&) = delete;
        WideRangeScope& operator=(const WideRangeScope&) = delete;

    private:
        bool outer_;  // whether a scope was already open on this thread
    };
    // The MPFR storage of a multiple-precision number.
    Multiple* multipleValue() const { return held_.mp; }

private:
    enum class Operation { add, subtract, multiply };

    [[gnu::cold]] void initMultiple(double value, unsigned long precision);
    void initCopy(const number& other);
    void releaseMultiple() noexcept;
    // Moves `other`'s value (and its MPFR storage) into this number, which holds none.
    void takeFrom(number& other) noexcept {
        precision_ = other.precision_;
        multiple_ = other.multiple_;
        if (multiple_) {
            held_.mp = other.held_.mp;
        } else {
            held_.value = other.held_.value;
        }
        other.held_.value = 0.0;
        other.multiple_ = false;
    }
    void assignMultiple(double value);
    void assignSlow(const number& other);
    // One function per operation, so that no slow path dispatches on it (defined and instantiated
    // in the runtime).
    template <Operation operation>
    void assignResultSlow(const number& a, const number& b);
    template <Operation operation>
    [[gnu::noinline]] void assignMixedInPlace(const number& a, const number& b);
    [[gnu::noinline]] void assignResultGeneral(const number& a, const number& b, Operation operation);
    double toDoubleSlow() const;

    // The value of a double-mode number, or the storage of a multiple-precision one (multiple_
    // says which); named, so that a swap exchanges it whole.
    union Held {
        double value;
        Multiple* mp;
    };
    Held held_;
    uint32_t precision_;
    bool multiple_;

    static uint32_t defaultPrecision_;
    static bool defaultForceMultiplePrecision_;
};

static_assert(sizeof(number) <= 16, "a double-mode number must stay a 16-byte value");
