// The threads of a call that filters in parallel, and their copies of the quantizers.
#include "filter/parallel_filter.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "arith/quantizer_slots.hpp"
#include "host/call_control.hpp"
#include "numbers/thread_team.hpp"

namespace brovatil {

namespace {

// Blocks per thread while most samples are left: threads take them from a common counter, so a
// thread that starts late or shares its core takes fewer. Rebuilding a block's state costs L
// copies, nothing beside its samples.
constexpr int64_t blocksPerThread = 16;

// Then the blocks shorten: a thread that took the last long block would end up to a block's time
// (a sixteenth of a thread's work, longer on a core it shares) after the others. Once fewer than
// tailShare x threads blocks of the longest length are left, each block is 1 / (tailShare x
// threads) of the samples left, down to one tailBlocksPerThread-th of a thread's work, and not
// below shortestTailBlock samples, which a thread filters in some 30 microseconds.
constexpr int64_t tailShare = 4;
constexpr int64_t tailBlocksPerThread = 16 * blocksPerThread;

// Long blocks are a whole number of sampleQuantum samples: the vector kernels filter whole vectors
// of samples and leave a block's last few to the path of one sample at a time, several times
// dearer per sample (blocks of 4167 samples on 15 threads spent 1% of a call's instructions there).
// Blocks shorter than quantumFrom samples keep their even length, so short calls keep their threads.
constexpr int64_t sampleQuantum = 64;
constexpr int64_t quantumFrom = 16 * sampleQuantum;
constexpr int64_t shortestTailBlock = 8 * sampleQuantum;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The quantizers the arithmetic applies, each object once (one may fill several slots).
struct ActiveQuantizers {
    Quantizer* distinct[3] = {nullptr, nullptr, nullptr};
    int count = 0;
    int slotOf[3] = {0, 0, 0};  // multiplicand, product, sum -> index into distinct

    ActiveQuantizers() {
        Quantizer* const slots[3] = {quantizerSlots.multiplicand, quantizerSlots.product, quantizerSlots.sum};
        for (int slot = 0; slot < 3; ++slot) {
            int index = 0;
            while (index < count && distinct[index] != slots[slot]) ++index;
            if (index == count) distinct[count++] = slots[slot];
            slotOf[slot] = index;
        }
    }
};

// Puts a thread's copies into its quantizer slots for as long as it lives.
class SlotsInUse {
public:
    explicit SlotsInUse(const QuantizerSlots& slots) : saved_(quantizerSlots) { quantizerSlots = slots; }
    ~SlotsInUse() { quantizerSlots = saved_; }
    SlotsInUse(const SlotsInUse&) = delete;
    SlotsInUse& operator=(const SlotsInUse&) = delete;

private:
    QuantizerSlots saved_;
};

}  // namespace

SampleBlock ParallelPlan::block(int64_t index) const {
    const int64_t round = index / channels;
    SampleBlock block;
    block.channel = static_cast<int32_t>(index % channels);
    block.first = starts[static_cast<size_t>(round)];
    block.count = starts[static_cast<size_t>(round) + 1] - block.first;
    return block;
}

ParallelPlan planParallelFilter(int32_t L, int32_t M, int32_t channels) {
    ParallelPlan plan;
    if (L <= 0 || M <= 0 || channels <= 0) return plan;
    const int32_t threads = kovThreadsFor(filterWork(L, M, channels));
    if (threads <= 1) return plan;
    // A caller's own quantizer class offers no copies: its quantize may have effects that cannot be
    // split between threads or merged afterwards, so its calls stay on one thread.
    const ActiveQuantizers active;
    for (int k = 0; k < active.count; ++k) {
        if (!active.distinct[k]->threadCopy()) return plan;
    }
    const int64_t perChannel = std::clamp<int64_t>(ceilDiv(threads * blocksPerThread, channels), 1, M);
    int64_t longest = ceilDiv(M, perChannel);
    if (longest >= quantumFrom) longest = std::min<int64_t>(M, ceilDiv(longest, sampleQuantum) * sampleQuantum);
    const int64_t shortest =
        std::min(longest, std::max(shortestTailBlock, ceilDiv(int64_t{M} * channels, tailBlocksPerThread * threads)));
    for (int64_t first = 0; first < M;) {
        plan.starts.push_back(static_cast<int32_t>(first));
        // A round of blocks, one per channel: each block a share of the samples left in all
        // channels, and (with many channels, when one round holds many threads' work) at most half
        // of those left in its own.
        const int64_t left = M - first;
        const int64_t half = left > 2 * shortest ? ceilDiv(left, 2) : left;
        int64_t length = std::clamp(std::min(ceilDiv(left * channels, tailShare * threads), half), shortest, longest);
        if (length >= shortestTailBlock) length = std::min(longest, ceilDiv(length, sampleQuantum) * sampleQuantum);
        first = std::min<int64_t>(M, first + length);
    }
    plan.starts.push_back(M);
    plan.channels = channels;
    plan.blockLength = static_cast<int32_t>(longest);
    plan.threads = static_cast<int32_t>(std::min<int64_t>(threads, plan.blockCount()));
    return plan;
}

bool runBlocksOnThreads(const ParallelPlan& plan, const std::function<void(int32_t thread, int64_t task)>& block,
                        const std::function<void(int32_t thread)>& threadEnds) {
    const ActiveQuantizers active;
    const int32_t threads = plan.threads;
    std::vector<std::unique_ptr<Quantizer>> copies;
    std::vector<QuantizerSlots> slots(static_cast<size_t>(threads), quantizerSlots);
    copies.reserve(static_cast<size_t>(threads * active.count));
    for (int32_t t = 0; t < threads; ++t) {
        Quantizer* mine[3];
        for (int k = 0; k < active.count; ++k) {
            copies.push_back(active.distinct[k]->threadCopy());
            mine[k] = copies.back().get();
        }
        QuantizerSlots& own = slots[static_cast<size_t>(t)];
        own.multiplicand = mine[active.slotOf[0]];
        own.product = mine[active.slotOf[1]];
        own.sum = mine[active.slotOf[2]];
    }

    const int64_t blocks = plan.blockCount();
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    runOnThreads(threads, [&](int32_t thread) noexcept {
        const SlotsInUse inUse(slots[static_cast<size_t>(thread)]);
        try {
            for (int64_t task = next++; task < blocks && !failed.load(std::memory_order_relaxed); task = next++) {
                block(thread, task);
            }
        } catch (...) {
            // What failed is found again, in order, on one thread.
            failed.store(true);
        }
        threadEnds(thread);
    });
    if (failed.load()) {
        kovPollStop();  // a stop request ends the call; any other failure is filtered again
        return false;
    }
    for (const std::unique_ptr<Quantizer>& copy : copies) {
        const size_t index = static_cast<size_t>(&copy - copies.data());
        active.distinct[index % static_cast<size_t>(active.count)]->mergeThreadCopy(*copy);
    }
    return true;
}

}  // namespace brovatil
