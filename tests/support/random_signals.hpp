// Random signals for tests that run the same call two ways.
#pragma once

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support/reference_filter.hpp"

namespace testing_support {

// Values in a range that makes the narrow formats overflow, with some special values (Inf and NaN
// only when `withSpecials`; huge finite values always, whose folds and products overflow to Inf).
inline std::vector<Complex> randomSignal(std::mt19937& random, size_t count, Kind kind, bool withSpecials) {
    std::uniform_real_distribution<double> uniform(-12.0, 12.0);
    std::vector<Complex> values;
    for (size_t i = 0; i < count; ++i) {
        double re = uniform(random);
        if (withSpecials && i % 97 == 5) re = std::numeric_limits<double>::infinity();
        if (withSpecials && i % 89 == 7) re = std::nan("");
        if (i % 61 == 11) re = -1e300;
        if (i % 53 == 3) re = 0.0;
        values.emplace_back(re, kind == Kind::complex ? uniform(random) : 0.0);
    }
    return values;
}

}  // namespace testing_support
