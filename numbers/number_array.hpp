// Owned arrays of number or ComplexNumber: one contiguous column-major block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

#include "host/call_control.hpp"
#include "host/large_blocks.hpp"
#include "numbers/complex_number.hpp"
#include "numbers/thread_team.hpp"

namespace brovatil {

inline void buildAtZero(number* place) { new (place) number(zeroNumber()); }
inline void buildAtZero(ComplexNumber* place) { new (place) ComplexNumber(); }

// Elements between two checks for a stop request while arrays are built and converted.
inline constexpr int64_t elementsPerStopCheck = 4096;

// Blocks of numbers this large come from the host, aligned to and marked for huge pages (a long
// signal's arrays then take a few hundred page faults to fill and to give back instead of hundreds
// of thousands), and go back to it, which keeps a few for the next call's arrays.
inline void* allocateBlock(std::size_t bytes) {
    return bytes < kovLargeBlockBytes ? ::operator new(bytes) : kovTakeLargeBlock(bytes);
}

inline void freeBlock(void* block, std::size_t bytes) noexcept {
    if (bytes < kovLargeBlockBytes) {
        ::operator delete(block);
    } else {
        kovGiveBackLargeBlock(block, bytes);
    }
}

// Whether numbers built at zero now are in double mode, which builds them without allocating.
inline bool zeroIsDoubleMode() {
    return number::getDefaultPrecision() <= number::doublePrecision && !number::getDefaultForceMultiplePrecision();
}

// Elements are built first to last when the array is made and destroyed last to first when it
// is released, so that the order of every number's life is fixed. A failure while building
// destroys what was built and frees the block.
template <class Element>
class NumberArray {
public:
    // `count` numbers built at zero with the defaults in force.
    explicit NumberArray(int64_t count)
        : NumberArray(count, zeroIsDoubleMode(), [](Element* place, int64_t) { buildAtZero(place); }) {}

    // `count` numbers, element i built by build(place, i) at the uninitialised place. `doubleMode`
    // says that every element is built in double mode, which cannot fail: large arrays are then
    // built on the call's threads, each element the same whichever thread builds it.
    template <class Build>
    NumberArray(int64_t count, bool doubleMode, const Build& build) {
        if (count <= 0) return;
        if (static_cast<uint64_t>(count) > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(Element)) {
            throw std::bad_alloc();
        }
        bytes_ = static_cast<std::size_t>(count) * sizeof(Element);
        elements_ = static_cast<Element*>(allocateBlock(bytes_));
        const int32_t threads = doubleMode ? threadsForElements(count) : 1;
        try {
            if (threads > 1) {
                // Only starting the pass can fail (no memory for its bookkeeping), before any
                // element is built.
                forEachRange(threads, count, elementsPerThread, [this, &build](int64_t begin, int64_t end) {
                    for (int64_t i = begin; i < end; ++i) build(elements_ + i, i);
                });
                count_ = count;
                knownDoubleMode_ = true;
                return;
            }
            for (; count_ < count; ++count_) {
                if (count_ % elementsPerStopCheck == 0) kovPollStop();
                build(elements_ + count_, count_);
            }
            knownDoubleMode_ = doubleMode;
        } catch (...) {
            release();
            throw;
        }
    }
    ~NumberArray() { release(); }
    NumberArray(const NumberArray&) = delete;
    NumberArray& operator=(const NumberArray&) = delete;
    NumberArray(NumberArray&& other) noexcept
        : elements_(other.elements_), count_(other.count_), bytes_(other.bytes_), knownDoubleMode_(other.knownDoubleMode_) {
        other.elements_ = nullptr;
        other.count_ = 0;
        other.bytes_ = 0;
        other.knownDoubleMode_ = false;
    }

    // Any access that could change an element forgets that all are known to be in double mode.
    Element* data() {
        knownDoubleMode_ = false;
        return elements_;
    }
    const Element* data() const { return elements_; }
    int64_t size() const { return count_; }
    Element& operator[](int64_t index) {
        knownDoubleMode_ = false;
        return elements_[index];
    }
    const Element& operator[](int64_t index) const { return elements_[index]; }

    // True when every element was built in double mode and none has been open to change since:
    // then every element is still in double mode, which tells without reading them (a pass over
    // 16 MiB for a million numbers) that the call can take the double-mode paths and that releasing
    // the array has no element to take apart.
    bool knownDoubleMode() const { return knownDoubleMode_; }

    void release() noexcept {
        // A double-mode number owns nothing, so destroying one does nothing.
        if (knownDoubleMode_) count_ = 0;
        // Large arrays of a double-mode call are taken apart on the call's threads too, each range
        // last element first; each element is destroyed once, whichever thread does it.
        const int32_t threads = zeroIsDoubleMode() ? threadsForElements(count_) : 1;
        if (threads > 1) {
            forEachRange(threads, count_, elementsPerThread, [this](int64_t begin, int64_t end) {
                for (int64_t i = end; i > begin; --i) elements_[i - 1].~Element();
            });
            count_ = 0;
        }
        while (count_ > 0) elements_[--count_].~Element();
        if (elements_ != nullptr) freeBlock(elements_, bytes_);
        elements_ = nullptr;
        bytes_ = 0;
        knownDoubleMode_ = false;
    }

private:
    Element* elements_ = nullptr;
    int64_t count_ = 0;
    std::size_t bytes_ = 0;
    bool knownDoubleMode_ = false;
};

using RealNumbers = NumberArray<number>;
using ComplexNumbers = NumberArray<ComplexNumber>;

}  // namespace brovatil
