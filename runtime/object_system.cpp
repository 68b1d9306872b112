// The host's object system: the one data type "handle", whose converter wraps the quantizer an
// object array holds in a UDInterface. The wrapped quantizer stays owned by its array.
#include "host/object_system.hpp"

#include <cstring>
#include <new>
#include <string>

#include "runtime/array.hpp"
#include "runtime/error.hpp"

Quantizer::~Quantizer() = default;

void Quantizer::quantizeBatch(double* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        number value(values[i], number::doublePrecision, false);
        quantize(&value);
        values[i] = value.todouble();
    }
}

bool Quantizer::quantizesValuesAlone() const { return threadCopy() != nullptr; }

UDInterface::~UDInterface() = default;

void* UDInterface::operator new(std::size_t size) { return ::operator new(size); }

void UDInterface::operator delete(void* pointer) noexcept { ::operator delete(pointer); }

UDConverter::~UDConverter() = default;

UDDataType::~UDDataType() = default;

namespace {

constexpr const char* handleTypeName = "handle";

class HandleInterface final : public UDInterface {
public:
    explicit HandleInterface(Quantizer* object) : object_(object) {}
    Quantizer* getObject() const override { return object_; }

private:
    Quantizer* object_;  // borrowed from the array
};

class HandleConverter final : public UDConverter {
public:
    UDInterface* convert(const HostArray* array) const override {
        Quantizer* object = array != nullptr ? kov::heldQuantizer(array).get() : nullptr;
        return new HandleInterface(object);
    }
};

class HandleDataType final : public UDDataType {
public:
    const UDConverter* getConverter() const override { return &converter_; }

private:
    HandleConverter converter_;
};

}  // namespace

UDDataType* UDTypeRepository::getType(const char* name, bool mustExist) {
    static HandleDataType handleType;
    if (name != nullptr && std::strcmp(name, handleTypeName) == 0) {
        return &handleType;
    }
    if (mustExist) {
        kov::raiseHostError("Unknown data type \"" + std::string(name != nullptr ? name : "") +
                            "\"; the only data type is \"" + handleTypeName + "\".");
    }
    return nullptr;
}
