// For tests of which path the kernel takes: a quantizer that offers none of the faster paths, and
// the paths' names.
#pragma once

#include <memory>

#include "filter/kernel.hpp"
#include "host/quantizer.hpp"

namespace testing_support {

// Forwards to a quantizer of ours but offers no batches, rules or thread copies, so that a call
// runs one value at a time on one thread.
class OneValueAtATime final : public Quantizer {
public:
    explicit OneValueAtATime(std::shared_ptr<Quantizer> inner)
        : Quantizer(inner->precision), inner_(std::move(inner)) {}
    void quantize(number* value) override {
        inner_->quantize(value);
        counter = inner_->counter;
    }

private:
    std::shared_ptr<Quantizer> inner_;
};

inline const char* pathName(brovatil::KernelPath path) {
    switch (path) {
        case brovatil::KernelPath::none: return "none";
        case brovatil::KernelPath::oneAtATime: return "oneAtATime";
        case brovatil::KernelPath::blocks: return "blocks";
        case brovatil::KernelPath::registers: return "registers";
        case brovatil::KernelPath::integers: return "integers";
        case brovatil::KernelPath::multiplePrecision: return "multiplePrecision";
    }
    return "?";
}

}  // namespace testing_support
