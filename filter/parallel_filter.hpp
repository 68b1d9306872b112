// Filtering the channels and the blocks of samples of one call on several threads, with exactly the
// results and the statistics of one thread.
//
// The filter is not recursive: before sample m the state vector holds the inputs x[m-1], ...,
// x[m-L+1] (the initial state for samples before the first). So a block of samples starting at m
// can be filtered from a state rebuilt out of the inputs before it, independently of the blocks
// before it, and each output sample goes through the same operations on the same values as on one
// thread. Each thread applies its own copies of the quantizers (Quantizer::threadCopy), whose
// counts are added to the caller's quantizers at the end; counts are sums and min/max do not depend
// on the order, so the statistics are those of one thread too.
//
// Where that is not exact the call stays on one thread: a caller's own quantizer class (its quantize
// may have effects we cannot split or merge). A call that fails on some thread (an overflow in error
// mode, out of memory) is undone and filtered again on the calling thread in the one-thread order,
// which ends with that order's first error and the statistics as they stand at that moment. A stop
// request ends the call at once.
#pragma once

#include <cstdint>
#include <functional>

#include "filter/state_steps.hpp"
#include "numbers/number_array.hpp"

namespace brovatil {

// A block of samples of one channel.
struct SampleBlock {
    int32_t channel = 0;
    int32_t first = 0;  // first sample
    int32_t count = 0;  // samples, at least 1
};

// The plan of a call on several threads: how many threads and how long the blocks are.
struct ParallelPlan {
    int32_t threads = 1;
    int32_t channels = 0;
    int32_t blocksPerChannel = 0;  // none empty
    int32_t blockLength = 0;       // samples of every block but the last of a channel
    int64_t blockCount() const { return static_cast<int64_t>(channels) * blocksPerChannel; }
    // Blocks in channel order, each channel's in sample order.
    SampleBlock block(int64_t index, int32_t M) const;
};

// The work of filtering `channels` channels of M samples with L taps, as the thread count weighs
// it: one unit per sample and coefficient pair.
inline int64_t filterWork(int32_t L, int32_t M, int32_t channels) {
    return static_cast<int64_t>(channels) * M * (L / 2 + 1);
}

// The plan for `channels` channels of M samples through a filter of length L: a single thread
// (threads == 1) when the call is too small for threads to repay their start, when the host allows
// one thread, or when one of the three quantizers the arithmetic applies has no thread copies.
ParallelPlan planParallelFilter(int32_t L, int32_t M, int32_t channels);

// Runs block(task) for task = 0 .. plan.blockCount() - 1 on plan.threads threads (the calling
// thread being one), each thread with its own copies of the three active quantizers in its
// quantizer slots. Returns true when every block ran, having added the copies' counts to the
// quantizers; false when one failed (the quantizers are then unchanged), except that a stop request
// ends it with the interruption error.
bool runBlocksOnThreads(const ParallelPlan& plan, const std::function<void(int64_t)>& block);

// The state before sample `first` of a channel: s[0] and s[1] the input before it, s[j] the input
// j samples before it, or element j - first of the channel's initial state `initial`.
template <class State, class Signal>
void rebuildState(State* s, const State* initial, const Signal* x, int32_t L, int32_t first) {
    if (first == 0) {
        for (int32_t j = 0; j < L; ++j) s[j] = initial[j];
        return;
    }
    storeInput(s[0], x[first - 1]);
    for (int32_t j = 1; j < L; ++j) {
        if (j <= first) {
            storeInput(s[j], x[first - j]);
        } else {
            s[j] = initial[j - first];
        }
    }
}

inline void clearElement(number& value) { value = 0.0; }
inline void clearElement(ComplexNumber& value) {
    value.re = 0.0;
    value.im = 0.0;
}

// Filters the first `channels` channels of a call (S == L >= 1 checked by the caller) in blocks on
// the planned threads: filterBlock(block, y, s, x) filters block.count samples, y and x pointing at
// the block's first sample and s at a state vector rebuilt for it. Afterwards every channel's state
// column holds its final state, as on one thread. Returns false, with y back at zero and the states
// unchanged, when the plan is one thread or a block failed: then the caller filters on one thread.
template <class State, class Signal, class FilterBlock>
bool filterInBlocks(const ParallelPlan& plan, NumberArray<State>& y, NumberArray<State>& state,
                    const NumberArray<Signal>& x, int32_t L, int32_t M, int32_t channels,
                    const FilterBlock& filterBlock) {
    if (plan.threads <= 1) return false;
    const int64_t blocks = plan.blockCount();
    // The state each block ends with; a channel's last block's becomes its final state.
    NumberArray<State> states(blocks * L);
    const bool done = runBlocksOnThreads(plan, [&](int64_t task) {
        const SampleBlock block = plan.block(task, M);
        const int64_t start = static_cast<int64_t>(block.channel) * M + block.first;
        State* s = states.data() + task * L;
        rebuildState(s, state.data() + static_cast<int64_t>(block.channel) * L,
                     x.data() + static_cast<int64_t>(block.channel) * M, L, block.first);
        filterBlock(block, y.data() + start, s, x.data() + start);
    });
    if (!done) {
        for (int64_t i = 0; i < static_cast<int64_t>(channels) * M; ++i) clearElement(y[i]);
        return false;
    }
    for (int32_t n = 0; n < channels; ++n) {
        const State* last = states.data() + ((n + 1) * static_cast<int64_t>(plan.blocksPerChannel) - 1) * L;
        State* column = state.data() + static_cast<int64_t>(n) * L;
        for (int32_t j = 0; j < L; ++j) column[j] = last[j];
    }
    return true;
}

}  // namespace brovatil
