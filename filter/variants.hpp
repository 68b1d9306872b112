// The five operand variants: their element types (numerator, signal, state) and their codes.
#pragma once

#include "numbers/complex_number.hpp"

namespace brovatil {

// A variant's code names it everywhere: numerator, signal, state, R for real and C for complex
// (CC and CR: complex numerator, the state as complex as the signal's products make it).
enum class VariantCode { CC, CR, RC, RRC, RRR };

template <VariantCode Code, class Coef, class Signal, class State>
struct Variant {
    static constexpr VariantCode code = Code;
    using coefficient = Coef;  // numerator array element
    using signal = Signal;     // X array element
    using state = State;       // state array and Y array element
};

using CC = Variant<VariantCode::CC, ComplexNumber, ComplexNumber, ComplexNumber>;
using CR = Variant<VariantCode::CR, ComplexNumber, number, ComplexNumber>;
using RC = Variant<VariantCode::RC, number, ComplexNumber, ComplexNumber>;
using RRC = Variant<VariantCode::RRC, number, number, ComplexNumber>;
using RRR = Variant<VariantCode::RRR, number, number, number>;

// Applies a macro to each of the five variants: one list for every explicit instantiation.
#define BROVATIL_FOR_EACH_VARIANT(X) X(CC) X(CR) X(RC) X(RRC) X(RRR)

// The first row that holds: complex numerator and X, complex numerator, complex X, complex ZI.
inline VariantCode chooseVariant(bool numeratorComplex, bool signalComplex, bool stateComplex) {
    if (numeratorComplex) return signalComplex ? VariantCode::CC : VariantCode::CR;
    if (signalComplex) return VariantCode::RC;
    return stateComplex ? VariantCode::RRC : VariantCode::RRR;
}

}  // namespace brovatil
