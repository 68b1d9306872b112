// ComplexNumber: the pair of numbers every complex value of the filter is kept in.
#pragma once

#include "host/number.hpp"

namespace brovatil {

// A number built at zero: value 0 with the current default precision and force flag.
inline number zeroNumber() {
    return number(0.0, number::getDefaultPrecision(), number::getDefaultForceMultiplePrecision());
}

// Built re first, then im; destroyed im first (members go in reverse order), copied re first.
struct ComplexNumber {
    number re;
    number im;

    ComplexNumber() : re(zeroNumber()), im(zeroNumber()) {}
    // A real value as a complex one: re a copy of `real`, im built at zero.
    explicit ComplexNumber(const number& real) : re(real), im(zeroNumber()) {}
    ComplexNumber(const number& real, const number& imag) : re(real), im(imag) {}
    // re and im built straight from doubles with the given precision and force flag.
    ComplexNumber(double real, double imag, unsigned long precision, bool forceMultiplePrecision)
        : re(real, precision, forceMultiplePrecision), im(imag, precision, forceMultiplePrecision) {}
    ComplexNumber(const ComplexNumber& other) = default;
    ComplexNumber& operator=(const ComplexNumber& other) {
        re = other.re;
        im = other.im;
        return *this;
    }
};

}  // namespace brovatil
