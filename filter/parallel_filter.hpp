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

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "filter/state_steps.hpp"
#include "numbers/conversions.hpp"
#include "numbers/number_array.hpp"

namespace brovatil {

// A block of samples of one channel.
struct SampleBlock {
    int32_t channel = 0;
    int32_t first = 0;  // first sample
    int32_t count = 0;  // samples, at least 1
};

// The plan of a call on several threads: how many threads and where the blocks start. Every
// channel is cut alike; block j of every channel comes before block j + 1 of any, and blocks get
// shorter towards the end of the channels, so that the threads take the call's last samples in
// small blocks and end close together.
struct ParallelPlan {
    int32_t threads = 1;
    int32_t channels = 0;
    std::vector<int32_t> starts;  // first sample of each block of a channel, then M; none empty
    int32_t blockLength = 0;      // samples of the longest block
    int64_t blocksPerChannel() const { return starts.empty() ? 0 : static_cast<int64_t>(starts.size()) - 1; }
    int64_t blockCount() const { return channels * blocksPerChannel(); }
    SampleBlock block(int64_t index) const;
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

// Runs block(thread, task) for task = 0 .. plan.blockCount() - 1 on plan.threads threads (the
// calling thread being thread 0), each thread with its own copies of the three active quantizers in
// its quantizer slots, and then threadEnds(thread) on each thread that ran. Returns true when
// every block ran, having added the copies' counts to the quantizers; false when one failed (the
// quantizers are then unchanged), except that a stop request ends it with the interruption error.
bool runBlocksOnThreads(const ParallelPlan& plan, const std::function<void(int32_t thread, int64_t task)>& block,
                        const std::function<void(int32_t thread)>& threadEnds);

// The state before sample `first` of a channel, x pointing at that sample: s[0] and s[1] the input
// before it, s[j] the input j samples before it (x[-j]), or element j - first of the channel's
// initial state `initial`.
template <class State, class Signal>
void rebuildState(State* s, const State* initial, const Signal* x, int32_t L, int32_t first) {
    if (first == 0) {
        for (int32_t j = 0; j < L; ++j) s[j] = initial[j];
        return;
    }
    storeInput(s[0], x[-1]);
    for (int32_t j = 1; j < L; ++j) {
        if (j <= first) {
            storeInput(s[j], x[-j]);
        } else {
            s[j] = initial[j - first];
        }
    }
}

// Numbers of each thread's own, `count` of them built at zero on the thread that first asks (a
// pass on the call's threads cannot start from inside one, whatever their count) and released by
// it when it ends.
template <class Element>
class ThreadNumbers {
public:
    ThreadNumbers(int32_t threads, int64_t count) : own_(static_cast<size_t>(threads)), count_(count) {}
    // Whether the numbers were built by this call, all at zero.
    bool take(int32_t thread, Element** numbers) {
        std::optional<NumberArray<Element>>& own = own_[static_cast<size_t>(thread)];
        const bool fresh = !own;
        if (fresh) own.emplace(count_, false, [](Element* place, int64_t) { buildAtZero(place); });
        *numbers = own->data();
        return fresh;
    }
    void release(int32_t thread) noexcept { own_[static_cast<size_t>(thread)].reset(); }

private:
    std::vector<std::optional<NumberArray<Element>>> own_;
    int64_t count_;
};

// The inputs of the blocks in X's numbers.
template <class Signal>
class InputsInNumbers {
public:
    InputsInNumbers(const NumberArray<Signal>& x, int32_t M) : first_(x.data()), M_(M) {}
    const Signal* forBlock(int32_t /*thread*/, const SampleBlock& block) {
        return first_ + static_cast<int64_t>(block.channel) * M_ + block.first;
    }
    void threadDone(int32_t /*thread*/) noexcept {}

private:
    const Signal* first_;
    int32_t M_;
};

// The inputs of the blocks built from X's doubles, each block's (and up to L before it, which its
// state is rebuilt from: s[0] too holds the one before) on the thread that filters it, with the precision and force flag X's
// numbers take: the numbers the call's conversion of X would build, without a pass over the whole
// signal that writes 16 bytes a sample (32 for pairs) to be read back by the filter. `imag` null
// reads every imaginary part as 0.
template <class Signal>
class InputsFromDoubles {
public:
    InputsFromDoubles(const ParallelPlan& plan, int32_t L, int32_t M, const double* real, const double* imag,
                      unsigned long precision, bool force)
        : own_(plan.threads, static_cast<int64_t>(plan.blockLength) + L), L_(L), M_(M), real_(real), imag_(imag),
          precision_(precision), force_(force) {}
    const Signal* forBlock(int32_t thread, const SampleBlock& block) {
        Signal* numbers = nullptr;
        own_.take(thread, &numbers);
        numbers += L_;
        const int64_t start = static_cast<int64_t>(block.channel) * M_ + block.first;
        const double* real = real_ + start;
        const double* imag = imag_ != nullptr ? imag_ + start : nullptr;
        for (int32_t i = -std::min(block.first, L_); i < block.count; ++i) {
            numbers[i].~Signal();
            buildFromDoubles(numbers + i, real, imag, i, precision_, force_);
        }
        return numbers;
    }
    void threadDone(int32_t thread) noexcept { own_.release(thread); }

private:
    ThreadNumbers<Signal> own_;
    int32_t L_;
    int32_t M_;
    const double* real_;
    const double* imag_;
    unsigned long precision_;
    bool force_;
};

inline void clearElement(number& value) { value = 0.0; }
inline void clearElement(ComplexNumber& value) {
    value.re = 0.0;
    value.im = 0.0;
}

// The outputs of the blocks in a number array of the whole call's outputs, built at zero.
template <class State>
class OutputsInNumbers {
public:
    explicit OutputsInNumbers(NumberArray<State>& y) : first_(y.data()) {}
    State* forBlock(int32_t /*thread*/, int64_t start, int32_t /*count*/) { return first_ + start; }
    void blockDone(int32_t /*thread*/, int64_t /*start*/, int32_t /*count*/) {}
    void threadDone(int32_t /*thread*/) noexcept {}
    // Back at zero, for the call on one thread.
    void undo(int64_t count) {
        for (int64_t i = 0; i < count; ++i) clearElement(first_[i]);
    }

private:
    State* first_;
};

// The outputs of the blocks written straight into the doubles of Y's host array, each block
// filtered into numbers of its thread's own, at zero, that the thread then writes out. No number
// array of the whole call's outputs is built at zero, read back into the host array and taken
// apart: those are passes over 16 bytes a sample (32 for pairs) bound by memory, not by cores,
// while a block's numbers stay in its core's cache. `imag` is null for real outputs.
template <class State>
class OutputsToDoubles {
public:
    OutputsToDoubles(const ParallelPlan& plan, double* real, double* imag)
        : own_(plan.threads, plan.blockLength), real_(real), imag_(imag) {}

    State* forBlock(int32_t thread, int64_t /*start*/, int32_t count) {
        State* outputs = nullptr;
        if (own_.take(thread, &outputs)) return outputs;
        // Each output starts as a number built at zero, as in a new array.
        for (int32_t i = 0; i < count; ++i) {
            outputs[i].~State();
            buildAtZero(outputs + i);
        }
        return outputs;
    }
    void blockDone(int32_t thread, int64_t start, int32_t count) {
        State* outputs = nullptr;
        own_.take(thread, &outputs);
        for (int32_t i = 0; i < count; ++i) writeDoubles(real_, imag_, start + i, outputs[i]);
    }
    void threadDone(int32_t thread) noexcept { own_.release(thread); }
    // The host array is written again, whole, by the call on one thread.
    void undo(int64_t /*count*/) {}

private:
    ThreadNumbers<State> own_;
    double* real_;
    double* imag_;
};

// Filters the first `channels` channels of a call (S == L >= 1 checked by the caller) in blocks on
// the planned threads: filterBlock(block, y, s, x) filters block.count samples, x pointing at the
// block's inputs (inputs.forBlock, with the L before them), y at its outputs
// (outputs.forBlock) and s at a state vector rebuilt for it; then outputs.blockDone takes them.
// Afterwards every channel's state column holds its final state, as on one thread. Returns false,
// with outputs.undo done and the states unchanged, when the plan is one thread or a block failed:
// then the caller filters on one thread.
template <class State, class Outputs, class Inputs, class FilterBlock>
bool filterInBlocks(const ParallelPlan& plan, Outputs& outputs, Inputs& inputs, NumberArray<State>& state, int32_t L,
                    int32_t M, int32_t channels, const FilterBlock& filterBlock) {
    if (plan.threads <= 1) return false;
    // The state each channel's last block ends with, its final state; every other block's state
    // is its thread's own, rebuilt for each block.
    NumberArray<State> lastStates(static_cast<int64_t>(channels) * L);
    ThreadNumbers<State> blockStates(plan.threads, L);
    State* const last = lastStates.data();
    const State* const initial = state.data();
    const bool done = runBlocksOnThreads(
        plan,
        [&](int32_t thread, int64_t task) {
            const SampleBlock block = plan.block(task);
            const int64_t start = static_cast<int64_t>(block.channel) * M + block.first;
            State* s = last + static_cast<int64_t>(block.channel) * L;
            if (block.first + block.count < M) blockStates.take(thread, &s);
            const auto* x = inputs.forBlock(thread, block);
            rebuildState(s, initial + static_cast<int64_t>(block.channel) * L, x, L, block.first);
            filterBlock(block, outputs.forBlock(thread, start, block.count), s, x);
            outputs.blockDone(thread, start, block.count);
        },
        [&](int32_t thread) noexcept {
            blockStates.release(thread);
            inputs.threadDone(thread);
            outputs.threadDone(thread);
        });
    if (!done) {
        outputs.undo(static_cast<int64_t>(channels) * M);
        return false;
    }
    State* const columns = state.data();
    for (int64_t i = 0; i < static_cast<int64_t>(channels) * L; ++i) columns[i] = last[i];
    return true;
}

}  // namespace brovatil
