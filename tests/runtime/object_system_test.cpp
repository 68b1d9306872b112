// Tests of the host's object system: the data type "handle" and the interface over a quantizer.
#include "host/object_system.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/array.hpp"
#include "runtime/error.hpp"

namespace {

// Counts its destructions, so a test sees whether deleting an interface touched it.
class TrackedQuantizer final : public Quantizer {
public:
    // The counter is borrowed and must outlive the quantizer, because the destructor still writes
    // to it. The 24 handed to the base is the precision that a test later reads back through the
    // interface's object.
    explicit TrackedQuantizer(int* destroyed) : Quantizer(24), destroyed_(destroyed) {}
    ~TrackedQuantizer() override { ++*destroyed_; }
    void quantize(number*) override {}

private:
    int* destroyed_;
};

const UDConverter* handleConverter() {
    UDDataType* type = UDTypeRepository::getType("handle", true);
    // EXPECT_NE and not ASSERT_NE: gtest's fatal assertions return without a value, so they do not
    // compile in a function that returns a pointer.
    EXPECT_NE(type, nullptr);
    return type->getConverter();
}

TEST(ObjectSystem, HandleIsOneStaticDataType) {
    UDDataType* first = UDTypeRepository::getType("handle", true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(UDTypeRepository::getType("handle", true), first);
    // For a known name the flag makes no difference; it matters when the name is unknown, where
    // false gives null and true raises HostError.
    EXPECT_EQ(UDTypeRepository::getType("handle", false), first);
    ASSERT_NE(first->getConverter(), nullptr);
    EXPECT_EQ(first->getConverter(), first->getConverter());
}

TEST(ObjectSystem, UnknownDataType) {
    // The lookup must match the whole name exactly, so a capital letter, an empty name and one
    // extra letter all fail.
    for (const char* name : {"Handle", "", "handles", "double"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(UDTypeRepository::getType(name, false), nullptr);
        try {
            UDTypeRepository::getType(name, true);
            // Reached only if the lookup returned normally. Without it, a missing exception would
            // let the case pass with no message compared.
            ADD_FAILURE() << "no HostError raised";
        } catch (const kov::HostError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Unknown data type \"" + std::string(name) + "\"; the only data type is \"handle\".");
        }
    }
}

// The steps a plug-in takes to reach a quantizer: data type, converter, interface, object, delete.
TEST(ObjectSystem, InterfaceGivesTheArraysQuantizerAndLeavesItAlone) {
    int destroyed = 0;
    auto quantizer = std::make_shared<TrackedQuantizer>(&destroyed);
    for (const char* className : kov::quantizerClassNames) {
        SCOPED_TRACE(className);
        kov::Array array = kov::makeQuantizerArray(quantizer, className);
        // Taken once the array exists, so any share the array holds is already in the baseline and
        // a later difference can come only from the interface.
        const long owners = quantizer.use_count();
        UDInterface* interface = handleConverter()->convert(array.get());
        ASSERT_NE(interface, nullptr);
        Quantizer* object = interface->getObject();
        EXPECT_EQ(object, quantizer.get());
        delete interface;
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(quantizer.use_count(), owners);
        // Read through the raw pointer after the interface is gone; this is valid because the
        // test's own shared_ptr still keeps the quantizer alive.
        EXPECT_EQ(object->precision, 24u);
    }
}

// Interfaces made while others live are distinct, and each keeps its own object whatever was
// deleted before it was made.
TEST(ObjectSystem, InterfacesAliveTogetherAreDistinct) {
    int destroyed = 0;
    auto first = std::make_shared<TrackedQuantizer>(&destroyed);
    auto second = std::make_shared<TrackedQuantizer>(&destroyed);
    kov::Array firstArray = kov::makeQuantizerArray(first);
    kov::Array secondArray = kov::makeQuantizerArray(second);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::unique_ptr<UDInterface> a(handleConverter()->convert(firstArray.get()));
        std::unique_ptr<UDInterface> b(handleConverter()->convert(secondArray.get()));
        ASSERT_NE(a.get(), b.get());
        // Ends one interface while b lives, so c is made after a deletion. The new interface may
        // land on a's old address, which is why c is compared with b and not with a.
        a.reset();
        std::unique_ptr<UDInterface> c(handleConverter()->convert(firstArray.get()));
        ASSERT_NE(c.get(), b.get());
        EXPECT_EQ(b->getObject(), second.get());
        EXPECT_EQ(c->getObject(), first.get());
    }
    EXPECT_EQ(destroyed, 0);
}

TEST(ObjectSystem, ArrayWithoutObjectGivesNull) {
    struct Case {
        const char* name;
        kov::Array array;
    };
    Case cases[] = {
        {"EmptyObjectArray", kov::makeEmptyObjectArray("embedded.quantizer")},
        {"DoubleArray", kov::makeDoubleMatrix(1, 1, std::vector<double>{1.0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<UDInterface> interface(handleConverter()->convert(c.array.get()));
        // The missing object shows up one step later: convert still gives an interface, and only
        // its getObject returns null.
        ASSERT_NE(interface, nullptr);
        EXPECT_EQ(interface->getObject(), nullptr);
    }
}

}  // namespace
