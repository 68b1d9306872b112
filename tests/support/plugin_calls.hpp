// Calling the built brovatil module through the loader, as a user of the entry point does.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/array.hpp"
#include "host/quantizer.hpp"
#include "runtime/array.hpp"
#include "runtime/error.hpp"
#include "runtime/plugin.hpp"
#include "runtime/quantizers.hpp"

namespace testing_support {

inline const kov::Plugin& brovatilModule() {
    static const kov::Plugin plugin(KOV_PLUGIN_PATH);
    return plugin;
}

// A quantizer of the tests that logs every call: which object, the value before and after.
struct QuantizeRecord {
    std::string who;
    double before;
    double after;
    bool operator==(const QuantizeRecord&) const = default;
};

class RecordingQuantizer final : public Quantizer {
public:
    // Applies `inner` (when given) and logs into `log` under `name`.
    RecordingQuantizer(std::string name, std::vector<QuantizeRecord>* log,
                       std::shared_ptr<Quantizer> inner = nullptr, uint32_t neededPrecision = 0)
        : Quantizer(inner ? inner->precision : neededPrecision),
          name_(std::move(name)), log_(log), inner_(std::move(inner)) {}

    void quantize(number* value) override {
        const double before = value->todouble();
        if (inner_) {
            inner_->quantize(value);
            counter = inner_->counter;
        }
        log_->push_back({name_, before, value->todouble()});
    }

private:
    std::string name_;
    std::vector<QuantizeRecord>* log_;
    std::shared_ptr<Quantizer> inner_;
};

using Complex = std::complex<double>;

// A column-major double array; complex when `imag` is given.
inline kov::Array doubles(std::vector<int32_t> dims, const std::vector<double>& real,
                          const std::vector<double>& imag = {}) {
    return kov::makeDoubleArray(dims, real, imag, !imag.empty());
}

inline std::vector<double> realsOf(const std::vector<Complex>& values) {
    std::vector<double> parts;
    for (const Complex& v : values) parts.push_back(v.real());
    return parts;
}
inline std::vector<double> imagsOf(const std::vector<Complex>& values) {
    std::vector<double> parts;
    for (const Complex& v : values) parts.push_back(v.imag());
    return parts;
}

// The nine inputs of one call, with their owners.
struct Call {
    kov::Array numerator;
    kov::Array x;
    kov::Array zi;
    std::shared_ptr<Quantizer> quantizers[6];
    kov::Array quantizerArrays[6];

    // q: the six quantizers in input order (precision-only 1-3, multiplicand, product, sum).
    void setQuantizers(std::vector<std::shared_ptr<Quantizer>> q,
                       const std::string& className = "embedded.quantizer") {
        for (int i = 0; i < 6; ++i) {
            quantizers[i] = q[static_cast<size_t>(i)];
            quantizerArrays[i] = kov::makeQuantizerArray(quantizers[i], className);
        }
    }
    void setQuantizers(const std::string& multiplicand, const std::string& product,
                       const std::string& sum) {
        setQuantizers({kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                       kov::makeQuantizer(multiplicand), kov::makeQuantizer(product),
                       kov::makeQuantizer(sum)});
    }
    std::vector<const HostArray*> inputs() const {
        std::vector<const HostArray*> all = {numerator.get(), x.get(), zi.get()};
        for (const kov::Array& q : quantizerArrays) all.push_back(q.get());
        return all;
    }
    std::vector<kov::Array> run(int32_t nOutputs, const kov::CallOptions& options = {}) const {
        const std::vector<const HostArray*> all = inputs();
        return brovatilModule().call(nOutputs, all, options);
    }
};

// The message of the host error a call raises, or "" when it succeeds.
inline std::string errorOf(int32_t nOutputs, const std::vector<const HostArray*>& inputs) {
    try {
        brovatilModule().call(nOutputs, inputs);
    } catch (const kov::HostError& error) {
        return error.what();
    }
    return "";
}

inline std::vector<Complex> complexValues(const HostArray* array) {
    const std::vector<double> re = kov::realPart(array);
    const std::vector<double> im = kov::imagPart(array);
    std::vector<Complex> values;
    for (size_t i = 0; i < re.size(); ++i) values.emplace_back(re[i], im.empty() ? 0.0 : im[i]);
    return values;
}

}  // namespace testing_support
