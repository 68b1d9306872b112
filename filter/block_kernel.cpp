// The kernel in blocks of doubles: each step applied to a block of samples at a time, every
// quantization one batch call.
#include <array>
#include <cstdint>
#include <vector>

#include "arith/quantizer_slots.hpp"
#include "arith/steps.hpp"
#include "filter/fast_kernels.hpp"
#include "filter/tap_line.hpp"
#include "filter/tap_loop.hpp"
#include "host/call_control.hpp"

namespace brovatil {

namespace {

// The steps as this file's static target compiles them (blocks hold no vectors).
namespace steps = HWY_NAMESPACE;

// A value is a block of `count` doubles; the steps' temporaries come from a ring of blocks.
class InBlocks {
public:
    using Value = double*;
    using Complex = Pair<double*>;

    // The ring is built from a buffer of samplesPerBlock doubles, whatever `count` is, so count_
    // can change from block to block without resizing but must not exceed samplesPerBlock.
    explicit InBlocks(int32_t count) : count_(count), ring_(std::vector<double>(samplesPerBlock)) {}

    // Gives the steps a block they may overwrite: subtraction and quantization work in place, and
    // the taps, read through const pointers, must keep their values for other samples.
    double* copy(const double* a) {
        double* result = fresh();
        for (int32_t i = 0; i < count_; ++i) result[i] = a[i];
        return result;
    }
    void subtract(double* a, const double* b) const {
        for (int32_t i = 0; i < count_; ++i) a[i] -= b[i];
    }
    void add(double* a, const double* b) const {
        for (int32_t i = 0; i < count_; ++i) a[i] += b[i];
    }
    // Writes to another block and leaves `v` intact, so one quantized part can enter two products,
    // as a complex multiplication needs.
    double* product(double k, const double* v) {
        double* result = fresh();
        for (int32_t i = 0; i < count_; ++i) result[i] = k * v[i];
        return result;
    }
    // Only the first count_ values go to the quantizer, so leftovers of an earlier, longer block
    // are never quantized again.
    void quantizeMultiplicand(double* v) const { quantizerSlots.multiplicand->quantizeBatch(v, size()); }
    void quantizeProduct(double* v) const { quantizerSlots.product->quantizeBatch(v, size()); }
    void quantizeSum(double* v) const { quantizerSlots.sum->quantizeBatch(v, size()); }
    static Complex complex(double* re, double* im) { return {re, im}; }
    // A real coefficient k becomes the pair (k, +0.0).
    static Pair<double> widen(double k) { return {k, 0.0}; }

    void setCount(int32_t count) { count_ = count; }

private:
    std::size_t size() const { return static_cast<std::size_t>(count_); }
    double* fresh() { return ring_.next().data(); }

    int32_t count_;
    ScratchRing<std::vector<double>> ring_;
};

}  // namespace

// Copies the state into a tap line, runs the steps block by block on plain doubles, and writes the
// final state once at the end. The result is M, the whole column.
template <class V>
int32_t filterColumnInBlocks(typename V::state* y, typename V::state* s, const typename V::coefficient* b,
                             const typename V::signal* x, int32_t L, int32_t M) {
    using Line = TapLine<typename V::state>;
    const CoefficientParts<typename V::coefficient> coefficients(b, L);
    Line line(s, L);
    // The count of 0 is a placeholder: setCount() must run before the steps of each block.
    InBlocks r(0);
    const auto coefficient = [&coefficients](int32_t k) {
        if constexpr (partsOf<typename V::coefficient> == 2) {
            return Pair<double>{coefficients.re[k], coefficients.im[k]};
        } else {
            return coefficients.re[k];
        }
    };
    // Yields the address of a run of taps, one double per sample of the block, where a kernel for
    // single samples would yield one value.
    const auto tap = [&line](int32_t j) {
        if constexpr (Line::parts == 2) {
            return Pair<const double*>{line.tap(0, j), line.tap(1, j)};
        } else {
            return line.tap(0, j);
        }
    };
    for (int32_t start = 0; start < M; start += samplesPerBlock) {
        // Polling once per block bounds the wait for a stop to the work of one block.
        kovPollStop();
        const int32_t count = line.load(x, y, start, M);
        r.setCount(count);
        if constexpr (Line::parts == 2) {
            // The accumulators are the line's own output buffers, updated in place, which is why
            // storeOutputs() needs no result handed to it.
            Pair<double*> acc{line.out(0), line.out(1)};
            steps::accumulateTaps(r, acc, tap, coefficient, L);
        } else {
            double* acc = line.out(0);
            steps::accumulateTaps(r, acc, tap, coefficient, L);
        }
        line.storeOutputs(y, start, count);
        // Moves the line on by the samples just filtered, so it must follow accumulateTaps(),
        // which still reads this block's taps.
        line.advance(count);
    }
    line.storeState(s, x, M, 0);
    return M;
}

#define BROVATIL_DEFINE_BLOCKS(V)                                                                 \
    template int32_t filterColumnInBlocks<V>(V::state*, V::state*, const V::coefficient*,         \
                                             const V::signal*, int32_t, int32_t);
// The template's body is in this source file, so other sources can link only to the variants
// instantiated here.
BROVATIL_FOR_EACH_VARIANT(BROVATIL_DEFINE_BLOCKS)
#undef BROVATIL_DEFINE_BLOCKS

}  // namespace brovatil
