// The host's object system: the one data type "handle", whose converter wraps the quantizer an
// object array holds in a UDInterface. The wrapped quantizer stays owned by its array.
#include "host/object_system.hpp"

#include <atomic>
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

namespace {

// A plug-in acquires each quantizer of a call through a new interface that it deletes at once, so
// the block of the last interface deleted is kept for the next one: one malloc and free fewer per
// quantizer input. Every block is at least interfaceBlockSize bytes, so any block deleted can serve
// any request up to that size; a larger request goes to the heap.
constexpr std::size_t interfaceBlockSize = 32;

struct SpareInterfaceBlock {
    std::atomic<void*> block{nullptr};
    ~SpareInterfaceBlock() { ::operator delete(block.exchange(nullptr)); }
};

SpareInterfaceBlock spareInterfaceBlock;

}  // namespace

void* UDInterface::operator new(std::size_t size) {
    if (size > interfaceBlockSize) return ::operator new(size);
    void* spare = spareInterfaceBlock.block.exchange(nullptr, std::memory_order_acquire);
    return spare != nullptr ? spare : ::operator new(interfaceBlockSize);
}

void UDInterface::operator delete(void* pointer) noexcept {
    if (pointer == nullptr) return;
    void* empty = nullptr;
    if (!spareInterfaceBlock.block.compare_exchange_strong(empty, pointer, std::memory_order_release,
                                                           std::memory_order_relaxed)) {
        ::operator delete(pointer);
    }
}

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
