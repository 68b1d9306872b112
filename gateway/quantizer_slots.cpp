// Acquiring the quantizers of a call through the host's object system.
#include "gateway/quantizer_slots.hpp"

#include <algorithm>
#include <iterator>

#include "host/object_system.hpp"

namespace brovatil {

// Turns inputs 3 to 8 of a call into quantizer pointers kept per thread, and derives a precision
// from them. Each input passes a class check and a conversion through the "handle" type before its
// slot is written. workingPrecision reads through all six pointers, so the calling thread's slots
// must be filled first.
constinit thread_local QuantizerSlots quantizerSlots [[gnu::tls_model("initial-exec")]];

namespace {

constexpr const char* quantizerClasses[] = {"VazeDuvizozi.Quantizer", "embedded.quantizer",
                                            "quantum.quantizer", "quantum.cquantizer",
                                            "quantum.unitquantizer"};

constexpr const char* notAQuantizer = "This parameter must be a quantizer.";

bool isQuantizerClass(const HostArray* input) {
    return std::any_of(std::begin(quantizerClasses), std::end(quantizerClasses),
                       [input](const char* name) { return ulaIsClass(input, name); });
}

}  // namespace

Quantizer* acquireQuantizer(const HostArray* input) {
    // kovErrMsgTxt does not return, so only arrays of a listed class reach the converter.
    if (!isQuantizerClass(input)) kovErrMsgTxt(notAQuantizer);
    UDDataType* handleType = UDTypeRepository::getType("handle", true);
    const UDConverter* converter = handleType->getConverter();
    UDInterface* wrapped = converter->convert(input);
    // The pointer is read out before the wrapper is deleted; the quantizer itself is borrowed, not
    // freed here.
    Quantizer* quantizer = wrapped != nullptr ? wrapped->getObject() : nullptr;
    delete wrapped;
    // An object array that passed the class check but holds no object cannot be used either.
    if (quantizer == nullptr) kovErrMsgTxt(notAQuantizer);
    return quantizer;
}

// If inputs[5] is refused, the first two slots are already replaced and the other four keep their
// earlier values.
void fillQuantizerSlots(const HostArray* const inputs[]) {
    quantizerSlots.precisionOnly[0] = acquireQuantizer(inputs[3]);
    quantizerSlots.precisionOnly[1] = acquireQuantizer(inputs[4]);
    quantizerSlots.precisionOnly[2] = acquireQuantizer(inputs[5]);
    quantizerSlots.multiplicand = acquireQuantizer(inputs[6]);
    quantizerSlots.product = acquireQuantizer(inputs[7]);
    quantizerSlots.sum = acquireQuantizer(inputs[8]);
}

uint32_t workingPrecision() {
    const Quantizer* all[] = {quantizerSlots.precisionOnly[0], quantizerSlots.precisionOnly[1],
                              quantizerSlots.precisionOnly[2], quantizerSlots.multiplicand,
                              quantizerSlots.product, quantizerSlots.sum};
    // Precisions 16, 16, 16, 16, 32 and 64 give 64, above the 53 bits a double-mode number can
    // have.
    uint32_t widest = 0;
    for (const Quantizer* quantizer : all) widest = std::max(widest, quantizer->precision);
    return widest;
}

}  // namespace brovatil
