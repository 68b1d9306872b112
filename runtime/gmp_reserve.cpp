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

static_assert(GMP_NUMB_BITS == 64 && sizeof(mp_limb_t) == sizeof(long), "gmpReserveBytes counts 64-bit limbs");

namespace {

std::mutex reserveMutex;
std::atomic<void*> reserve{nullptr};
size_t largestReserve = 0;  // under reserveMutex: the size of the largest reserve made

bool releaseReserve() noexcept {
    void* block = reserve.exchange(nullptr);
    if (block == nullptr) return false;
    gmpReserveHeld.store(0);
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

std::atomic<size_t> gmpReserveHeld{0};

void restoreGmpReserve(unsigned long precision) {
    std::lock_guard<std::mutex> lock(reserveMutex);
    const size_t wanted = gmpReserveBytes(precision);
    // Another thread may have restored it meanwhile.
    if (reserve.load() != nullptr && gmpReserveHeld.load() >= wanted) return;
    // A reserve is never made smaller than one before: the precisions in use stay covered.
    const size_t size = std::max(wanted, largestReserve);
    void* block = allocateFreeingKeptBlocks([size] { return std::malloc(size); });
    largestReserve = size;
    gmpReserveHeld.store(0);
    std::free(reserve.exchange(block));
    gmpReserveHeld.store(size);
    // An allocation failing on another thread may have spent the block since: then its release
    // cleared the size before this store, or clears it after; either way none is left announced.
    if (reserve.load() != block) gmpReserveHeld.store(0);
}

}  // namespace kov
