// The element types of the five operand variants: numerator, signal, state.
#pragma once

#include "numbers/complex_number.hpp"

namespace brovatil {

template <class Coef, class Signal, class State>
struct Variant {
    using coefficient = Coef;  // numerator array element
    using signal = Signal;     // X array element
    using state = State;       // state array and Y array element
};

using CC = Variant<ComplexNumber, ComplexNumber, ComplexNumber>;
using CR = Variant<ComplexNumber, number, ComplexNumber>;
using RC = Variant<number, ComplexNumber, ComplexNumber>;
using RRC = Variant<number, number, ComplexNumber>;
using RRR = Variant<number, number, number>;

enum class VariantCode { cc, cr, rc, rrc, rrr };

// The first row that holds: complex numerator and X, complex numerator, complex X, complex ZI.
inline VariantCode chooseVariant(bool numeratorComplex, bool signalComplex, bool stateComplex) {
    if (numeratorComplex) return signalComplex ? VariantCode::cc : VariantCode::cr;
    if (signalComplex) return VariantCode::rc;
    return stateComplex ? VariantCode::rrc : VariantCode::rrr;
}

}  // namespace brovatil
