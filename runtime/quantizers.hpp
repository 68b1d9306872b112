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

struct MpfrFixedRule;

// A multiple-precision value's magnitude as one ordered key: its MPFR exponent above its leading
// 64 bits (quantize/exact.hpp builds and compares them).
__extension__ typedef __int128 MagnitudeKey;

// A format's values as quantizeMultiple tests a regular MPFR value x against them, worked out once
// from the format: x is a value of the format inside its range when its exponent is at most
// highExponent (and it is positive, for positiveOnly) and it is a multiple of the quantum of its
// place: 2^fixedQuantum for fixed point, the quantum of x's binade 2^(exponent - 1 - fractionBits)
// or of the subnormal range 2^subnormalQuantum for floating formats.
struct FormatValueLimits {
    int64_t highExponent = 0;
    int64_t fixedQuantum = 0;
    int64_t fractionBits = 0;
    int64_t subnormalQuantum = 0;
    bool floating = false;
    bool positiveOnly = false;
};

// The min and max of a quantizer's statistics as magnitude keys, for each sign of x (0 positive,
// 1 negative): x lies strictly between min and max when lower[sign] < key(|x|) < upper[sign].
// Remade whenever the statistics it was made from (seen, min and max) have changed.
struct StatisticsBracket {
    MagnitudeKey lower[2] = {0, 0};
    MagnitudeKey upper[2] = {0, 0};  // with lower, no key lies between them
    uint64_t minBits = 0;
    uint64_t maxBits = 0;
    bool seen = false;
};

enum class QuantizerMode { fixed, ufixed, floating, single, half, doublePrecision, none };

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
    bool registerRule(QuantizerRule* rule) const noexcept override;
    void addTally(const QuantizerStatistics& tally) override;
    bool fixedPointRule(FixedPointRule* rule) const noexcept override;
    std::unique_ptr<Quantizer> threadCopy() const override;
    void mergeThreadCopy(const Quantizer& copy) override;
    bool quantizesValuesAlone() const override { return true; }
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

    // The rule on double-mode values, shared by the one-value, batch and register paths.
    const QuantizerRule& rule() const { return rule_; }

private:
    // Out of line, so that the double-mode path stays small; not cold: whole calls run on both.
    [[gnu::noinline]] void quantizeMultiple(number* value);
    [[gnu::noinline]] void quantizeMultipleGeneral(number* value);
    [[gnu::cold]] void quantizeDoubleExact(number* value);

    [[noreturn, gnu::cold]] void raiseOverflow(double value) const;

    QuantizerFormat format_;
    QuantizerStatistics statistics_;
    QuantizerRule rule_;
    double rangeMin_ = 0.0;
    double rangeMax_ = 0.0;
    std::shared_ptr<const MpfrFixedRule> multiple_;  // null where the format has no such path
    FormatValueLimits formatValues_;
    StatisticsBracket bracket_;
};

KOV_HOST_API std::shared_ptr<FormatQuantizer> makeQuantizer(std::string_view text);

}  // namespace kov
