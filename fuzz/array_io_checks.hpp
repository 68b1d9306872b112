// Checks shared by the .npy and .csv reader fuzz targets: what every parsed array must satisfy.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/array_io.hpp"

namespace fuzzing {

[[noreturn]] inline void failArray(const char* target, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", target, what.c_str());
    std::abort();
}

// A parsed array is rows by columns with one real (and, when complex, one imaginary) value per
// element, inside the host's size cap.
inline void checkWellFormed(const char* target, const brovatil::cli::NumericArray& array) {
    if (array.rows < 0 || array.columns < 0) failArray(target, "negative dimension");
    if (array.size() > INT32_MAX) failArray(target, "array over the size cap");
    if (array.real.size() != static_cast<size_t>(array.size())) failArray(target, "real part of the wrong length");
    const size_t imagSize = array.complex ? array.real.size() : 0;
    if (array.imag.size() != imagSize) failArray(target, "imaginary part of the wrong length");
}

// Same shape and the same doubles; with `exactNaN` NaNs must keep their bits, otherwise any NaN
// matches any NaN (text keeps no payload).
inline bool sameArray(const brovatil::cli::NumericArray& a, const brovatil::cli::NumericArray& b,
                      bool exactNaN, bool compareOneDimensional) {
    if (a.rows != b.rows || a.columns != b.columns || a.complex != b.complex) return false;
    if (compareOneDimensional && a.oneDimensional != b.oneDimensional) return false;
    const auto same = [exactNaN](double x, double y) {
        if (!exactNaN && (std::isnan(x) || std::isnan(y))) {
            return std::isnan(x) && std::isnan(y) && std::signbit(x) == std::signbit(y);
        }
        return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
    };
    for (size_t i = 0; i < a.real.size(); ++i) {
        if (!same(a.real[i], b.real[i])) return false;
    }
    for (size_t i = 0; i < a.imag.size(); ++i) {
        if (!same(a.imag[i], b.imag[i])) return false;
    }
    return true;
}

}  // namespace fuzzing
