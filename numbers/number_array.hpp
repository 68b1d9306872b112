// Owned arrays of number or ComplexNumber: one contiguous column-major block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "host/call_control.hpp"
#include "numbers/complex_number.hpp"
#include "numbers/thread_team.hpp"

namespace brovatil {

inline void buildAtZero(number* place) { new (place) number(zeroNumber()); }
inline void buildAtZero(ComplexNumber* place) { new (place) ComplexNumber(); }

// Elements between two checks for a stop request while arrays are built and converted.
inline constexpr int64_t elementsPerStopCheck = 4096;

// Whether numbers built at zero now are in double mode, which builds them without allocating.
inline bool zeroIsDoubleMode() {
    return number::getDefaultPrecision() <= number::doublePrecision && !number::getDefaultForceMultiplePrecision();
}

// Elements are built at zero first to last when the array is made and destroyed last to first
// when it is released, so that the order of every number's life is fixed. A failure while building
// destroys what was built and frees the block.
template <class Element>
class NumberArray {
public:
    explicit NumberArray(int64_t count) {
        if (count <= 0) return;
        if (static_cast<uint64_t>(count) > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(Element)) {
            throw std::bad_alloc();
        }
        elements_ = static_cast<Element*>(::operator new(static_cast<std::size_t>(count) * sizeof(Element)));
        // Double-mode zeros cannot fail to build, so large arrays of them are built on the call's
        // threads; every element is the same whichever thread builds it.
        const int32_t threads = zeroIsDoubleMode() ? threadsForElements(count) : 1;
        if (threads > 1) {
            forEachRange(threads, count, elementsPerThread, [this](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i) buildAtZero(elements_ + i);
            });
            count_ = count;
            return;
        }
        try {
            for (; count_ < count; ++count_) {
                if (count_ % elementsPerStopCheck == 0) kovPollStop();
                buildAtZero(elements_ + count_);
            }
        } catch (...) {
            release();
            throw;
        }
    }
    ~NumberArray() { release(); }
    NumberArray(const NumberArray&) = delete;
    NumberArray& operator=(const NumberArray&) = delete;
    NumberArray(NumberArray&& other) noexcept : elements_(other.elements_), count_(other.count_) {
        other.elements_ = nullptr;
        other.count_ = 0;
    }

    Element* data() { return elements_; }
    const Element* data() const { return elements_; }
    int64_t size() const { return count_; }
    Element& operator[](int64_t index) { return elements_[index]; }
    const Element& operator[](int64_t index) const { return elements_[index]; }

    void release() noexcept {
        while (count_ > 0) elements_[--count_].~Element();
        ::operator delete(elements_);
        elements_ = nullptr;
    }

private:
    Element* elements_ = nullptr;
    int64_t count_ = 0;
};

using RealNumbers = NumberArray<number>;
using ComplexNumbers = NumberArray<ComplexNumber>;

}  // namespace brovatil
