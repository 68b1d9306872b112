// Acquiring the quantizers of a call through the host's object system.
#include "gateway/acquire_quantizer.hpp"

#include "host/object_system.hpp"

namespace brovatil {

namespace {

constexpr const char* quantizerClasses[] = {"VazeDuvizozi.Quantizer", "embedded.quantizer",
                                            "quantum.quantizer", "quantum.cquantizer",
                                            "quantum.unitquantizer"};

constexpr const char* notAQuantizer = "This parameter must be a quantizer.";

// Whether `input` is of one of the quantizer classes. `likely` names the class to try first (the
// inputs of one call are mostly of one class); it becomes the class that matched.
bool isQuantizerClass(const HostArray* input, const char*& likely) {
    if (likely != nullptr && ulaIsClass(input, likely)) return true;
    for (const char* name : quantizerClasses) {
        if (name != likely && ulaIsClass(input, name)) {
            likely = name;
            return true;
        }
    }
    return false;
}

const UDConverter* handleConverter() {
    return UDTypeRepository::getType("handle", true)->getConverter();
}

Quantizer* acquireWith(const UDConverter* converter, const HostArray* input, const char*& likelyClass) {
    if (!isQuantizerClass(input, likelyClass)) kovErrMsgTxt(notAQuantizer);
    UDInterface* wrapped = converter->convert(input);
    Quantizer* quantizer = wrapped != nullptr ? wrapped->getObject() : nullptr;
    delete wrapped;
    // An object array that passed the class check but holds no object cannot be used either.
    if (quantizer == nullptr) kovErrMsgTxt(notAQuantizer);
    return quantizer;
}

}  // namespace

// The data type and its converter are the repository's for the life of the process: looked up
// once for the six inputs.
void fillQuantizerSlots(const HostArray* const inputs[]) {
    const UDConverter* converter = handleConverter();
    const char* likelyClass = nullptr;
    quantizerSlots.precisionOnly[0] = acquireWith(converter, inputs[3], likelyClass);
    quantizerSlots.precisionOnly[1] = acquireWith(converter, inputs[4], likelyClass);
    quantizerSlots.precisionOnly[2] = acquireWith(converter, inputs[5], likelyClass);
    quantizerSlots.multiplicand = acquireWith(converter, inputs[6], likelyClass);
    quantizerSlots.product = acquireWith(converter, inputs[7], likelyClass);
    quantizerSlots.sum = acquireWith(converter, inputs[8], likelyClass);
}

}  // namespace brovatil
