// Exact complex values for the rational models of the property tests.
#pragma once

#include <gmpxx.h>

#include "support/reference_filter.hpp"

namespace properties {

struct Exact {
    mpq_class re;
    mpq_class im;
};

inline Exact exactOf(testing_support::Complex value) { return {mpq_class(value.real()), mpq_class(value.imag())}; }

}  // namespace properties
