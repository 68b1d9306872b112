// The host's quantizer library: formats, their text form, and the quantizer that applies one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/export.hpp"
#include "host/number.hpp"
#include "host/quantizer.hpp"

namespace kov {

enum class QuantizerMode { fixed, ufixed, floating, single, half, doublePrecision, none };

enum class RoundMode { floor, ceil, fix, away, round, nearest, halfdown, halfzero, convergent, halfodd };

enum class OverflowMode { saturate, wrap, symmetric, zero, error, inf };

// A complete quantizer format. wordLength and fractionLength are used by fixed and ufixed;
// wordLength and exponentLength by the floating modes (single, half and double carry their fixed
// values 32/8, 16/5, 64/11); none uses nothing.
struct QuantizerFormat {
    QuantizerMode mode = QuantizerMode::fixed;
    int32_t wordLength = 16;
    int32_t fractionLength = 15;
    int32_t exponentLength = 0;
    RoundMode round = RoundMode::floor;
    OverflowMode overflow = OverflowMode::saturate;

    bool operator==(const QuantizerFormat&) const = default;
};

// Parses `MODE[:W:F|E][:ROUND][:OVERFLOW]`; a malformed text raises a HostError that quotes it
// and says what is allowed.
KOV_HOST_API QuantizerFormat parseQuantizerFormat(std::string_view text);
// The format as a complete text, e.g. "fixed:16:15:floor:saturate"; parses back to itself.
KOV_HOST_API std::string quantizerFormatText(const QuantizerFormat& format);
// Checks a format built field by field (word, fraction and exponent lengths, the overflow mode
// against the mode); raises a HostError saying what is wrong and what is allowed.
KOV_HOST_API void validateQuantizerFormat(const QuantizerFormat& format);
// The defaults of a mode: fixed 16/15 floor saturate, ufixed 16/16, floating modes convergent inf.
KOV_HOST_API QuantizerFormat defaultQuantizerFormat(QuantizerMode mode);

KOV_HOST_API std::string_view modeName(QuantizerMode mode);
KOV_HOST_API std::string_view roundModeName(RoundMode mode);
KOV_HOST_API std::string_view overflowModeName(OverflowMode mode);

// What a quantizer has seen since it was made or last reset.
struct QuantizerStatistics {
    uint64_t operations = 0;          // quantize calls
    uint64_t overflows = 0;           // rounded value outside the range, or NaN/Inf in a fixed mode
    uint64_t positiveOverflows = 0;   // of those, above the range (+Inf included)
    uint64_t negativeOverflows = 0;   // of those, below the range (-Inf included); NaN is neither
    uint64_t underflows = 0;          // finite nonzero input rounded to an in-range zero
    uint64_t inexact = 0;             // calls whose rounding step changed the value
    bool seen = false;                // whether min and max hold a value
    double min = 0.0;                 // smallest non-NaN input, as the nearest double (zeros as +0)
    double max = 0.0;                 // largest non-NaN input, as the nearest double (zeros as +0)
};

// A quantizer applying one format, exact on the true value in both number modes.
class KOV_HOST_API FormatQuantizer final : public Quantizer {
public:
    explicit FormatQuantizer(const QuantizerFormat& format);
    explicit FormatQuantizer(std::string_view text);
    ~FormatQuantizer() override;

    void quantize(number* value) override;
    // Every overflow mode but error, whose first overflow must end the call where it happens.
    bool quantizesBatches() const noexcept override;
    void quantizeBatch(double* values, std::size_t count) override;
    bool laneRule(LaneRule* rule) const noexcept override;
    void addLaneTally(const LaneTally& tally) override;
    std::unique_ptr<Quantizer> threadCopy() const override;
    void mergeThreadCopy(const Quantizer& copy) override;
    // Adds statistics gathered elsewhere (a thread's copy, a worker process) as if this quantizer
    // had seen those values itself: counts add, the counter rises by the overflows, min and max
    // widen.
    void addStatistics(const QuantizerStatistics& seen);

    const QuantizerFormat& format() const { return format_; }
    std::string text() const { return quantizerFormatText(format_); }
    const QuantizerStatistics& statistics() const { return statistics_; }
    // Clears counter and statistics.
    void reset();
    // Ends of the range of values the format produces, as the nearest doubles (finite formats
    // only; none gives -inf and +inf).
    double rangeMin() const;
    double rangeMax() const;

    // Constants of the double-mode path, computed once from the format so that quantizing a
    // double allocates nothing and divides nothing.
    enum class DoublePath : uint8_t {
        fixed,     // fixed/ufixed with W <= 62 and -1022 <= F <= 1022: int64 arithmetic
        floating,  // floating formats inside IEEE double (E <= 11, fraction bits <= 52)
        exact,     // any other format: the MPFR algorithm on a copy, rounded back to a double
        none,      // the value unchanged
    };
    struct DoubleConstants {
        DoublePath path = DoublePath::none;
        // fixed: scale = 2^F, unscale = 2^-F; codes low..high are in range (symmetric: low = -high);
        // wrap reduces a code modulo 2^W (wrapMask = 2^W - 1), into [-2^(W-1), 2^(W-1) - 1]
        // when signedWrap.
        double scale = 1.0;
        double unscale = 1.0;
        int64_t low = 0;
        int64_t high = 0;
        uint64_t wrapMask = 0;
        bool signedWrap = false;
        // The values that +Inf and -Inf become (the ends of the range produced).
        double highValue = 0.0;
        double lowValue = 0.0;
        // floating: t fraction bits, normal exponents minExponent..maxExponent.
        int32_t fractionBits = 0;
        int32_t minExponent = 0;
        int32_t maxExponent = 0;
        double maxFinite = 0.0;
        RoundMode round = RoundMode::floor;
        OverflowMode overflow = OverflowMode::saturate;
    };

    // The ends of a fixed range as MPFR values, for formats whose multiple-precision values take
    // the shorter all-MPFR path (a rounding MPFR has, an overflow rule that clamps or zeroes).
    struct MultipleConstants;

private:
    [[gnu::cold]] void quantizeMultiple(number* value);
    [[gnu::cold]] void quantizeDoubleExact(number* value);

    [[noreturn, gnu::cold]] void raiseOverflow(double value) const;

    QuantizerFormat format_;
    QuantizerStatistics statistics_;
    DoubleConstants constants_;
    double rangeMin_ = 0.0;
    double rangeMax_ = 0.0;
    std::shared_ptr<const MultipleConstants> multiple_;  // null where the format has no such path
};

KOV_HOST_API std::shared_ptr<FormatQuantizer> makeQuantizer(std::string_view text);

}  // namespace kov
