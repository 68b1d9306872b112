// Calls through the plug-in's code in the test's own process, so that the kernel path a call took
// can be read beside its outputs, statistics and error.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "gateway/entry_point.hpp"
#include "support/plugin_calls.hpp"
#include "support/statistics.hpp"

namespace testing_support {

struct GatewayOutcome {
    std::vector<Complex> y, zf;
    std::vector<double> stepCounts;  // trace mode's third output
    std::string error;
    brovatil::KernelPath path = brovatil::KernelPath::none;
    std::vector<kov::QuantizerStatistics> statistics;  // of `observed`, in order
    std::vector<int32_t> counters;
};

// Y and ZF of a call with the six quantizers `slots` (three precision-only, then multiplicand,
// product, sum), and what the quantizers `observed` saw; with three outputs, in trace mode.
inline GatewayOutcome callGateway(const std::vector<std::shared_ptr<Quantizer>>& slots,
                                  const std::vector<std::shared_ptr<kov::FormatQuantizer>>& observed,
                                  const kov::Array& b, const kov::Array& x, const kov::Array& zi,
                                  int32_t nOutputs = 2) {
    std::vector<kov::Array> quantizerArrays;
    std::vector<const HostArray*> inputs = {b.get(), x.get(), zi.get()};
    for (const auto& q : slots) {
        quantizerArrays.push_back(kov::makeQuantizerArray(q, "embedded.quantizer"));
        inputs.push_back(quantizerArrays.back().get());
    }
    GatewayOutcome outcome;
    std::array<HostArray*, 3> outputs{};
    try {
        outcome.path =
            brovatil::gateway(nOutputs, outputs.data(), static_cast<int32_t>(inputs.size()), inputs.data());
    } catch (const kov::HostError& error) {
        outcome.error = error.what();
    }
    // Outside trace mode an error comes before any output is stored; in trace mode the step counts
    // may be there already.
    const kov::Array y(outputs[0]), zf(outputs[1]), counts(outputs[2]);
    if (outcome.error.empty()) {
        outcome.y = complexValues(y.get());
        outcome.zf = complexValues(zf.get());
        if (counts) outcome.stepCounts = kov::realPart(counts.get());
    }
    for (const auto& q : observed) {
        outcome.statistics.push_back(q->statistics());
        outcome.counters.push_back(q->counter);
    }
    return outcome;
}

// The same error, Y and ZF bits, statistics and counters.
inline void expectSame(const GatewayOutcome& got, const GatewayOutcome& reference) {
    EXPECT_EQ(got.error, reference.error);
    EXPECT_TRUE(sameBits(got.y, reference.y));
    EXPECT_TRUE(sameBits(got.zf, reference.zf));
    EXPECT_EQ(got.stepCounts, reference.stepCounts);
    EXPECT_EQ(got.statistics.size(), reference.statistics.size());
    for (size_t q = 0; q < got.statistics.size() && q < reference.statistics.size(); ++q) {
        EXPECT_TRUE(sameStatistics(got.statistics[q], reference.statistics[q])) << "quantizer " << q;
    }
    EXPECT_EQ(got.counters, reference.counters);
}

}  // namespace testing_support
