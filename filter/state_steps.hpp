// Steps on the state vector shared by the kernels.
#pragma once

#include "numbers/complex_number.hpp"

namespace brovatil {

// s[0] := x[m]; a real sample in a complex state gets the imaginary part 0.
inline void storeInput(number& s0, const number& x) { s0 = x; }
inline void storeInput(ComplexNumber& s0, const ComplexNumber& x) { s0 = x; }
inline void storeInput(ComplexNumber& s0, const number& x) {
    s0.re = x;
    s0.im = 0.0;
}

}  // namespace brovatil
