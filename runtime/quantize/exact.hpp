// The exact quantization of MPFR values: the reference that every faster path is tested against,
// and the path of every value that no faster path covers. Results are decided on the exact value,
// on scaled integers with GMP where MPFR's own rounding modes do not offer the rule.
#pragma once

#include <algorithm>
#include <cstdint>

#include <gmp.h>
#include <mpfr.h>

#include "runtime/quantize/scalar.hpp"
#include "runtime/quantizers.hpp"

namespace kov {

// Owners of MPFR and GMP values.
struct MpfrValue {
    explicit MpfrValue(mpfr_prec_t precision) { mpfr_init2(value, std::max<mpfr_prec_t>(precision, MPFR_PREC_MIN)); }
    ~MpfrValue() { mpfr_clear(value); }
    MpfrValue(const MpfrValue&) = delete;
    MpfrValue& operator=(const MpfrValue&) = delete;
    mpfr_t value;
};

struct MpzValue {
    MpzValue() { mpz_init(value); }
    ~MpzValue() { mpz_clear(value); }
    MpzValue(const MpzValue&) = delete;
    MpzValue& operator=(const MpzValue&) = delete;
    mpz_t value;
};

inline bool isFixedPoint(QuantizerMode mode) { return mode == QuantizerMode::fixed || mode == QuantizerMode::ufixed; }
inline int32_t fractionBits(const QuantizerFormat& format) { return format.wordLength - format.exponentLength - 1; }
inline int64_t maxExponent(const QuantizerFormat& format) { return (int64_t{1} << (format.exponentLength - 1)) - 1; }

// The codes of a fixed format: [low, high], low = -high for symmetric.
void fixedCodeRange(const QuantizerFormat& format, mpz_ptr low, mpz_ptr high);
// The largest finite value of a floating format, rounded to the precision of `out`.
void setMaxFinite(const QuantizerFormat& format, mpfr_ptr out, bool negative);

// The format applied to x, exactly. Writes the result into `out` (which may be `x`) unless the
// value overflows in error mode; returns the flags of scalar.hpp.
unsigned quantizeExact(const QuantizerFormat& format, mpfr_srcptr x, mpfr_ptr out);

// A shorter path for fixed formats with a rounding MPFR has and an overflow rule that clamps or
// zeroes, on multiple-precision values: MPFR operations only, each exact. The ends of the range as
// MPFR values.
struct MpfrFixedRule {
    mpfr_t low;   // the lowest code, exact
    mpfr_t high;  // the highest code, exact
    mpfr_rnd_t rounding;
    long fraction;  // F
    MpfrFixedRule(const QuantizerFormat& format, mpfr_rnd_t rule);
    ~MpfrFixedRule();
    MpfrFixedRule(const MpfrFixedRule&) = delete;
    MpfrFixedRule& operator=(const MpfrFixedRule&) = delete;
};

// The rounding rules MPFR has itself.
bool mpfrRounding(RoundMode mode, mpfr_rnd_t* rule);

// fixed/ufixed on a regular (finite, nonzero) MPFR value in place; same flags as quantizeExact
// for saturate, symmetric and zero.
unsigned quantizeFixedMpfr(const MpfrFixedRule& c, OverflowMode overflow, mpfr_ptr x);

}  // namespace kov
