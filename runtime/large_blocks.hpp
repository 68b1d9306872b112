// The host's reuse of released large blocks of number arrays, for embedders and tests.
//
// A call of a million samples fills some 32 MiB of number arrays; on a machine whose system gives
// freed memory back to its own host (a virtual machine with free page reporting) writing fresh
// memory costs several times more than the filtering itself, and more threads do not make it
// faster. The host therefore keeps up to keptBlockCount released blocks of 4 MiB or more, together
// at most the limit in bytes ($BROVATIL_BLOCK_CACHE_MIB, in MiB: 0 turns the reuse off; default
// defaultBlockCacheMiB), and gives them to later arrays of the same size. Kept blocks are freed,
// and the allocation tried again, before a large block, a host array, the multiple-precision
// reserve or (during a call) an operator new is refused, and when a call runs out of memory.
#pragma once

#include <cstdint>
#include <new>

#include "host/export.hpp"

namespace kov {

inline constexpr int32_t keptBlockCount = 8;
inline constexpr int64_t defaultBlockCacheMiB = 256;
inline constexpr int64_t maxBlockCacheMiB = int64_t{1} << 20;

// Frees every kept block.
KOV_HOST_API void emptyBlockCache() noexcept;

// Sets the limit in bytes for the rest of the process, overriding the environment: 0 turns the reuse
// off (and frees what is kept), a negative value goes back to the environment's setting. Blocks kept
// beyond a lower limit are freed at once.
KOV_HOST_API void setBlockCacheLimit(int64_t bytes);

// Bytes of the blocks kept now.
KOV_HOST_API int64_t blockCacheBytes();

// The block allocate() gives; when it gives none, the kept blocks are freed and it is asked once
// more. Throws std::bad_alloc when it still gives none. The host's own allocations go through it.
template <class Allocate>
void* allocateFreeingKeptBlocks(const Allocate& allocate) {
    if (void* block = allocate()) return block;
    emptyBlockCache();
    if (void* block = allocate()) return block;
    throw std::bad_alloc();
}

// While one lives (the host makes one around every plug-in call), an operator new that finds no
// memory frees the kept blocks and tries again before the new-handler that was in place, if any,
// or std::bad_alloc decides. Scopes nest; the handler in place before the outermost is restored.
class KOV_HOST_API KeptBlocksFreedWhenShort {
public:
    KeptBlocksFreedWhenShort();
    ~KeptBlocksFreedWhenShort();
    KeptBlocksFreedWhenShort(const KeptBlocksFreedWhenShort&) = delete;
    KeptBlocksFreedWhenShort& operator=(const KeptBlocksFreedWhenShort&) = delete;

private:
    bool outermost_;
};

}  // namespace kov
