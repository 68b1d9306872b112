// GMP's allocation functions with an emergency reserve, and the reserve itself.
#include "runtime/gmp_reserve.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include <gmp.h>

#include "runtime/large_blocks.hpp"

namespace kov {

namespace {

// An MPFR operation's temporaries are a few values of its precision: a product's double width
// and the scratch of GMP's multiplication, far less than this at every precision.
constexpr size_t reserveLimbsPerPrecisionLimb = 32;
constexpr size_t reserveBase = size_t{64} << 10;

std::mutex reserveMutex;
std::atomic<void*> reserve{nullptr};
std::atomic<size_t> reserveBytes{0};  // the size of `reserve`, or of the one spent

size_t bytesFor(unsigned long precision) {
    const size_t limbs = (precision + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS;
    return reserveBase + reserveLimbsPerPrecisionLimb * limbs * sizeof(mp_limb_t);
}

bool releaseReserve() noexcept {
    void* block = reserve.exchange(nullptr);
    if (block == nullptr) return false;
    std::free(block);
    return true;
}

[[noreturn]] void outOfMemory(size_t size) {
    std::fprintf(stderr, "GNU MP: Cannot allocate memory (size=%zu)\n", size);
    std::abort();
}

void* allocate(size_t size) {
    for (;;) {
        if (void* block = std::malloc(size)) return block;
        if (!releaseReserve()) outOfMemory(size);
    }
}

void* reallocate(void* old, size_t /*oldSize*/, size_t size) {
    for (;;) {
        if (void* block = std::realloc(old, size)) return block;
        if (!releaseReserve()) outOfMemory(size);
    }
}

void release(void* block, size_t /*size*/) { std::free(block); }

// Installed when the library is loaded, before any of its GMP values exists. They allocate as
// GMP's own functions do (malloc, realloc, free), so values made before stay valid.
[[maybe_unused]] const bool installed = (mp_set_memory_functions(allocate, reallocate, release), true);

}  // namespace

void ensureGmpReserve(unsigned long precision) {
    const size_t wanted = bytesFor(precision);
    if (reserve.load(std::memory_order_acquire) != nullptr && reserveBytes.load(std::memory_order_acquire) >= wanted) {
        return;
    }
    std::lock_guard<std::mutex> lock(reserveMutex);
    const size_t size = std::max(wanted, reserveBytes.load());
    if (reserve.load() != nullptr && reserveBytes.load() >= size) return;
    void* block = std::malloc(size);
    if (block == nullptr) {
        emptyBlockCache();  // released number blocks kept for reuse go before the call fails
        block = std::malloc(size);
        if (block == nullptr) throw std::bad_alloc();
    }
    std::free(reserve.exchange(block));
    reserveBytes.store(size, std::memory_order_release);
}

}  // namespace kov
