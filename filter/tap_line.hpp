// A channel's state as one line of taps, for the kernels that filter many samples at once.
//
// With u[L-1+t] = x[t] for the samples t of a block and u[L-1-j] = s[j] for the state before the
// block (j >= 1), tap s[j] of sample t is u[L-1+t-j]: a tap of a run of samples is a contiguous
// run of u, so one step serves all of them at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "filter/state_steps.hpp"
#include "numbers/complex_number.hpp"

namespace brovatil {

// Samples filtered side by side: enough to amortise a step's setting up, few enough to stay in L1.
constexpr int32_t samplesPerBlock = 256;

template <class T>
struct Pair {
    T re;
    T im;
};

// The temporaries of a representation's steps, handed out in turn: one tap makes at most eight (the
// complex product's copies and partial products, and the fold's two parts), so a value is reused
// only long after the tap that made it is done. Each starts as a copy of `initial`.
template <class T>
class ScratchRing {
public:
    explicit ScratchRing(const T& initial) : values_(filled(initial, std::make_index_sequence<size>())) {}

    T& next() {
        T& value = values_[next_];
        next_ = (next_ + 1) % size;
        return value;
    }

private:
    static constexpr std::size_t size = 16;
    template <std::size_t... I>
    static std::array<T, size> filled(const T& initial, std::index_sequence<I...>) {
        return {{((void)I, initial)...}};
    }

    std::array<T, size> values_;
    std::size_t next_ = 0;
};

// Part 0 (real) or 1 (imaginary) of an element. A real coefficient stands for the pair (k, 0),
// and a real sample enters a complex state with the imaginary part 0, both a +0.
inline double partOf(const number& value, int part) { return part == 0 ? value.doubleValue() : 0.0; }
inline double partOf(const ComplexNumber& value, int part) {
    return part == 0 ? value.re.doubleValue() : value.im.doubleValue();
}
inline void setPart(number& target, int, double value) { target.setDoubleValue(value); }
inline void setPart(ComplexNumber& target, int part, double value) {
    (part == 0 ? target.re : target.im).setDoubleValue(value);
}

template <class Element>
constexpr int partsOf = std::is_same_v<Element, ComplexNumber> ? 2 : 1;

// The coefficients the filter reads, b[0..P-1] and for odd L b[P], as parts.
template <class Coefficient>
struct CoefficientParts {
    std::vector<double> re, im;
    CoefficientParts(const Coefficient* b, int32_t L) {
        for (int32_t k = 0; k < L / 2 + L % 2; ++k) {
            re.push_back(partOf(b[k], 0));
            im.push_back(partOf(b[k], 1));
        }
    }
};

// The tap line and outputs of one block, a lane of doubles per part of the state.
template <class State>
class TapLine {
public:
    static constexpr int parts = partsOf<State>;

    TapLine(const State* s, int32_t L) : L_(L) {
        for (int part = 0; part < parts; ++part) {
            taps_[part].resize(static_cast<std::size_t>(L - 1 + samplesPerBlock));
            out_[part].resize(samplesPerBlock);
            for (int32_t j = 1; j < L; ++j) taps_[part][static_cast<std::size_t>(L - 1 - j)] = partOf(s[j], part);
        }
    }

    // Takes samples start.. of x and y into the block; returns how many (at most a block).
    template <class Signal>
    int32_t load(const Signal* x, const State* y, int32_t start, int32_t M) {
        const int32_t count = std::min(samplesPerBlock, M - start);
        for (int part = 0; part < parts; ++part) {
            for (int32_t i = 0; i < count; ++i) {
                taps_[part][static_cast<std::size_t>(L_ - 1 + i)] = partOf(x[start + i], part);
                out_[part][static_cast<std::size_t>(i)] = partOf(y[start + i], part);
            }
        }
        return count;
    }
    // Stores the first `count` outputs of the block into y from element start.
    void storeOutputs(State* y, int32_t start, int32_t count) const {
        for (int part = 0; part < parts; ++part) {
            for (int32_t i = 0; i < count; ++i) setPart(y[start + i], part, out_[part][static_cast<std::size_t>(i)]);
        }
    }
    // The state as it stands before sample `first + done` of x, `first` the block's first sample
    // and `done` how many of its samples were filtered: s[0] holds the last sample filtered, s[j]
    // the tap j - 1 samples before it.
    template <class Signal>
    void storeState(State* s, const Signal* x, int32_t first, int32_t done) const {
        if (first + done > 0) storeInput(s[0], x[first + done - 1]);
        for (int part = 0; part < parts; ++part) {
            for (int32_t j = 1; j < L_; ++j) {
                setPart(s[j], part, taps_[part][static_cast<std::size_t>(L_ - 1 + done - j)]);
            }
        }
    }
    // Moves the line on by a whole block of `count` samples.
    void advance(int32_t count) {
        for (auto& line : taps_) std::copy(line.begin() + count, line.begin() + count + (L_ - 1), line.begin());
    }

    // Tap j of the block's first sample; tap j of sample i is i further on.
    const double* tap(int part, int32_t j) const { return taps_[part].data() + (L_ - 1 - j); }
    double* out(int part) { return out_[part].data(); }

private:
    int32_t L_;
    std::array<std::vector<double>, parts> taps_;
    std::array<std::vector<double>, parts> out_;
};

}  // namespace brovatil
