// The host's object system, through which a plug-in reaches the quantizer an object array holds.
#pragma once

#include <cstddef>

#include "host/array.hpp"
#include "host/export.hpp"
#include "host/quantizer.hpp"

// Wraps one host object; deleting the interface leaves the object alone.
class KOV_HOST_API UDInterface {
public:
    virtual ~UDInterface();
    // The object behind the interface; null when the array held none.
    virtual Quantizer* getObject() const = 0;

    static void* operator new(std::size_t size);
    static void operator delete(void* pointer) noexcept;
};

class KOV_HOST_API UDConverter {
public:
    virtual ~UDConverter();
    // A new interface over the object `array` holds, owned by the caller.
    virtual UDInterface* convert(const HostArray* array) const = 0;
};

class KOV_HOST_API UDDataType {
public:
    virtual ~UDDataType();
    // Owned by the data type.
    virtual const UDConverter* getConverter() const = 0;
};

class KOV_HOST_API UDTypeRepository {
public:
    // The data type `name`, owned by the repository. An unknown name raises a host error when
    // `mustExist` is true and gives null otherwise. The one data type is "handle".
    static UDDataType* getType(const char* name, bool mustExist);
};
