// Large blocks of number arrays and the few released ones the host keeps for reuse.
#include "runtime/large_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "host/large_blocks.hpp"
#include "runtime/error.hpp"

namespace kov {

namespace {

constexpr std::size_t hugePage = std::size_t{1} << 21;
constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr const char* limitVariable = "BROVATIL_BLOCK_CACHE_MIB";

std::size_t roundedSize(std::size_t bytes) { return (bytes + hugePage - 1) / hugePage * hugePage; }

struct KeptBlock {
    void* block = nullptr;
    std::size_t bytes = 0;  // rounded size
};

// The kept blocks, oldest first, and the limit the last take resolved (read by give-backs, which
// may not raise). A fixed table: keeping a block never allocates.
std::mutex keptLock;
std::array<KeptBlock, keptBlockCount> kept;
int32_t keptCount = 0;
std::size_t keptBytes = 0;
std::atomic<int64_t> explicitLimit{-1};
std::atomic<std::size_t> activeLimit{0};

// Frees kept blocks, oldest first, until `room` more bytes and one more block fit under `limit`
// (or until none is left). Under keptLock.
void makeRoom(std::size_t limit, std::size_t room) {
    int32_t dropped = 0;
    while (dropped < keptCount && ((room > 0 && keptCount - dropped >= keptBlockCount) || keptBytes + room > limit)) {
        std::free(kept[static_cast<std::size_t>(dropped)].block);
        keptBytes -= kept[static_cast<std::size_t>(dropped)].bytes;
        ++dropped;
    }
    std::copy(kept.begin() + dropped, kept.begin() + keptCount, kept.begin());
    keptCount -= dropped;
}

// The limit in force: the embedder's, else $BROVATIL_BLOCK_CACHE_MIB, else the default.
std::size_t resolvedLimit() {
    const int64_t given = explicitLimit.load();
    if (given >= 0) return static_cast<std::size_t>(given);
    const char* setting = std::getenv(limitVariable);
    if (setting == nullptr || *setting == '\0') return static_cast<std::size_t>(defaultBlockCacheMiB) * MiB;
    const std::string_view text(setting);
    int64_t mib = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mib);
    if (error != std::errc() || end != text.data() + text.size() || mib < 0 || mib > maxBlockCacheMiB) {
        raiseHostError(std::string(limitVariable) + "=" + setting + " is not a size; expected a whole number of MiB " +
                       "from 0 (no reuse) to " + std::to_string(maxBlockCacheMiB) + ".");
    }
    return static_cast<std::size_t>(mib) * MiB;
}

void* freshBlock(std::size_t bytes) {
    void* block = allocateFreeingKeptBlocks([bytes] { return std::aligned_alloc(hugePage, bytes); });
#ifdef MADV_HUGEPAGE
    madvise(block, bytes, MADV_HUGEPAGE);  // advice only: without huge pages all works the same
#endif
    return block;
}

// Kept blocks are freed when the host is unloaded, so that leak checkers find nothing held.
struct FreedAtUnload {
    FreedAtUnload() = default;
    FreedAtUnload(const FreedAtUnload&) = delete;
    FreedAtUnload& operator=(const FreedAtUnload&) = delete;
    ~FreedAtUnload() { emptyBlockCache(); }
} freedAtUnload;

// The new-handler that was in place when the outermost KeptBlocksFreedWhenShort began.
std::atomic<std::new_handler> outerNewHandler{nullptr};

void freeKeptBlocksOrGiveUp() {
    if (blockCacheBytes() > 0) {
        emptyBlockCache();  // operator new tries again
        return;
    }
    const std::new_handler outer = outerNewHandler.load();
    if (outer == nullptr) throw std::bad_alloc();
    outer();
}

}  // namespace

KeptBlocksFreedWhenShort::KeptBlocksFreedWhenShort() : outermost_(std::get_new_handler() != freeKeptBlocksOrGiveUp) {
    if (outermost_) outerNewHandler.store(std::set_new_handler(freeKeptBlocksOrGiveUp));
}

KeptBlocksFreedWhenShort::~KeptBlocksFreedWhenShort() {
    if (outermost_) std::set_new_handler(outerNewHandler.load());
}

void emptyBlockCache() noexcept {
    const std::lock_guard<std::mutex> guard(keptLock);
    makeRoom(0, 0);
}

void setBlockCacheLimit(int64_t bytes) {
    explicitLimit.store(std::max<int64_t>(bytes, -1));
    if (bytes >= 0) {
        activeLimit.store(static_cast<std::size_t>(bytes));
        const std::lock_guard<std::mutex> guard(keptLock);
        makeRoom(static_cast<std::size_t>(bytes), 0);
    }
}

int64_t blockCacheBytes() {
    const std::lock_guard<std::mutex> guard(keptLock);
    return static_cast<int64_t>(keptBytes);
}

}  // namespace kov

void* kovTakeLargeBlock(std::size_t bytes) {
    const std::size_t limit = kov::resolvedLimit();
    kov::activeLimit.store(limit);
    const std::size_t rounded = kov::roundedSize(bytes);
    if (rounded < bytes) throw std::bad_alloc();
    {
        const std::lock_guard<std::mutex> guard(kov::keptLock);
        if (kov::keptBytes > limit) kov::makeRoom(limit, 0);
        // The newest kept block of this size: the one most likely still in the caches.
        for (int32_t i = kov::keptCount - 1; i >= 0; --i) {
            kov::KeptBlock& found = kov::kept[static_cast<std::size_t>(i)];
            if (found.bytes != rounded) continue;
            void* block = found.block;
            std::copy(kov::kept.begin() + i + 1, kov::kept.begin() + kov::keptCount, kov::kept.begin() + i);
            --kov::keptCount;
            kov::keptBytes -= rounded;
            return block;
        }
    }
    return kov::freshBlock(rounded);
}

void kovGiveBackLargeBlock(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    const std::size_t rounded = kov::roundedSize(bytes);
    const std::size_t limit = kov::activeLimit.load();
    if (rounded > limit) {
        std::free(block);
        return;
    }
    const std::lock_guard<std::mutex> guard(kov::keptLock);
    kov::makeRoom(limit, rounded);
    kov::kept[static_cast<std::size_t>(kov::keptCount)] = {block, rounded};
    ++kov::keptCount;
    kov::keptBytes += rounded;
}
