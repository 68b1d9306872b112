// The caller's own fixed-point quantizer.
#include "bench/caller_quantizer.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bench {

namespace {

// Rounds a double-mode number in place to a fixed-point grid: it scales, floors, clamps the code
// and scales back, adding one to the inherited counter for each clamped value. The factory at the
// end returns it as a shared Quantizer, so callers reach it through the virtual quantize call.
class CallerFixedQuantizer final : public Quantizer {
public:
    CallerFixedQuantizer(int32_t wordLength, int32_t fractionLength)
        : Quantizer(static_cast<uint32_t>(wordLength)), scale_(std::ldexp(1.0, fractionLength)),
          unscale_(std::ldexp(1.0, -fractionLength)), low_(-std::ldexp(1.0, wordLength - 1)),
          high_(std::ldexp(1.0, wordLength - 1) - 1.0) {}

    void quantize(number* value) override {
        if (value->isMultiplePrecision()) {
            std::fputs("caller quantizer: multiple-precision numbers are not supported\n", stderr);
            std::abort();
        }
        // With 16/15 a value of 1.0 gives code 32768, which is above high_ = 32767, so it becomes
        // 32767/32768 and counts as one overflow.
        double code = std::floor(value->doubleValue() * scale_);
        if (code > high_) {
            code = high_;
            countOverflow();
        } else if (code < low_) {
            code = low_;
            countOverflow();
        }
        value->setDoubleValue(code * unscale_ + 0.0);  // + 0.0: a code of -0 gives +0
    }

private:
    // The addition is done unsigned because overflowing a signed int32_t is undefined behaviour.
    void countOverflow() { counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u); }

    double scale_, unscale_, low_, high_;
};

}  // namespace

std::shared_ptr<Quantizer> makeCallerFixedQuantizer(int32_t wordLength, int32_t fractionLength) {
    return std::make_shared<CallerFixedQuantizer>(wordLength, fractionLength);
}

}  // namespace bench
