// Property: a call on several threads gives what it gives on one, bit for bit: Y, ZF, the trace
// history and step counts, the error that ends it, and every statistic and counter of its
// quantizers; and the several threads are really used.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/call_control.hpp"
#include "support/plugin_calls.hpp"
#include "support/random_signals.hpp"
#include "support/reference_filter.hpp"
#include "support/statistics.hpp"
#include "support/thread_count.hpp"

namespace {

using namespace testing_support;

// Every rounding and overflow family, error mode, and widths that put the call in
// multiple-precision mode.
const char* const formats[] = {
    "fixed:12:8:floor:saturate", "fixed:10:6:round:wrap",       "fixed:9:5:convergent:symmetric",
    "fixed:11:7:nearest:zero",   "ufixed:10:6:fix:saturate",    "float:12:5:away:saturate",
    "single",                    "none",                        "fixed:16:15:floor:saturate",
    "fixed:14:6:floor:error",    "float:10:4:convergent:error", "fixed:60:40:halfodd:wrap",
    "fixed:70:50:floor:error",
};

bool isWide(const std::string& format) { return format.rfind("fixed:60", 0) == 0 || format.rfind("fixed:70", 0) == 0; }

kov::Array arrayOf(std::vector<int32_t> dims, const std::vector<Complex>& values, bool complex) {
    if (complex && values.empty()) return kov::makeZeros(dims, true);
    return complex ? doubles(dims, realsOf(values), imagsOf(values)) : doubles(dims, realsOf(values));
}

struct Outcome {
    std::string error;
    std::vector<Complex> y, zf;
    std::vector<double> stepCounts;
    std::vector<kov::QuantizerStatistics> statistics;
    std::vector<int32_t> counters;
};

struct RandomCall {
    VariantKinds kinds;
    int32_t L, M, N;
    bool trace, sharedQuantizer;
    std::string formats[3];
    std::vector<Complex> b, x, zi;

    std::string describe() const {
        return std::string(kinds.name) + " L=" + std::to_string(L) + " M=" + std::to_string(M) + " N=" +
               std::to_string(N) + (trace ? " trace" : "") + (sharedQuantizer ? " shared" : "") + " " + formats[0] +
               " " + formats[1] + " " + formats[2];
    }

    Outcome run(int32_t threads) const {
        std::vector<std::shared_ptr<kov::FormatQuantizer>> active;
        for (const std::string& format : formats) active.push_back(kov::makeQuantizer(format));
        // One object in the multiplicand and product slots counts both.
        if (sharedQuantizer) active[1] = active[0];
        Call call;
        call.numerator = arrayOf({L, 1}, b, kinds.coefficient == Kind::complex);
        call.x = arrayOf({M, N}, x, kinds.signal == Kind::complex);
        call.zi = arrayOf({L, N}, zi, kinds.state == Kind::complex);
        call.setQuantizers({kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                            active[0], active[1], active[2]});
        kov::CallOptions options;
        options.threads = threads;
        options.parallelWork = 0;  // every call on the threads it may have, however small
        Outcome outcome;
        try {
            const auto outputs = call.run(trace ? 3 : 2, options);
            outcome.y = complexValues(outputs[0].get());
            outcome.zf = complexValues(outputs[1].get());
            if (trace) outcome.stepCounts = kov::realPart(outputs[2].get());
        } catch (const kov::HostError& error) {
            outcome.error = error.what();
        }
        for (const auto& q : active) {
            outcome.statistics.push_back(q->statistics());
            outcome.counters.push_back(q->counter);
        }
        return outcome;
    }
};

RandomCall randomCall(std::mt19937& random, const VariantKinds& kinds, int trial) {
    std::uniform_int_distribution<size_t> pick(0, std::size(formats) - 1);
    RandomCall c{kinds, 0, 0, 0, trial % 4 == 3, trial % 5 == 2, {}, {}, {}, {}};
    for (std::string& format : c.formats) format = formats[pick(random)];
    const bool wide = std::any_of(std::begin(c.formats), std::end(c.formats), isWide);
    c.L = std::uniform_int_distribution<int32_t>(0, 17)(random);
    // Short signals (blocks of a sample or two, states reaching into ZI), and long ones in blocks
    // longer than the batched kernel's; multiple precision only short, to keep the test quick.
    const bool longSignal = trial % 3 == 0 && !wide;
    c.M = longSignal ? std::uniform_int_distribution<int32_t>(300, 3000)(random)
                     : std::uniform_int_distribution<int32_t>(0, 40)(random);
    c.N = std::uniform_int_distribution<int32_t>(c.trace ? 1 : 0, 4)(random);
    const bool specials = trial % 2 == 1;
    c.b = randomSignal(random, size_t(c.L), kinds.coefficient, false);
    for (Complex& v : c.b) v /= 16.0;
    c.x = randomSignal(random, size_t(c.M) * size_t(c.N), kinds.signal, specials);
    c.zi = randomSignal(random, size_t(c.L) * size_t(c.N), kinds.state, specials);
    return c;
}

void expectSame(const Outcome& one, const Outcome& many) {
    EXPECT_EQ(many.error, one.error);
    EXPECT_TRUE(sameBits(many.y, one.y)) << "Y";
    EXPECT_TRUE(sameBits(many.zf, one.zf)) << "ZF";
    EXPECT_EQ(many.stepCounts, one.stepCounts);
    for (size_t q = 0; q < one.statistics.size(); ++q) {
        EXPECT_TRUE(sameStatistics(many.statistics[q], one.statistics[q])) << "quantizer " << q;
    }
    EXPECT_EQ(many.counters, one.counters);
}

// Long calls, whose blocks are cut to whole vectors of samples: block lengths of exactly 1024
// samples, rounded up from 1094 and from 3182 (the last block of a channel shorter), and channels
// of a length no power of two divides; each channel's last blocks shorter, down to 512 samples,
// and with more channels than a round of blocks needs (16 on 4 threads) rounds that halve.
TEST(ParallelFilterLongBlocks, EqualsOneThreadBitForBit) {
    struct Case {
        int variant;  // into allVariants
        int32_t M, N;
        const char* formats[3];
    };
    const Case cases[] = {
        {4, 65536, 1, {"fixed:16:15", "fixed:20:17", "fixed:24:15"}},
        {4, 70001, 1, {"fixed:16:15", "fixed:16:15", "fixed:16:15:floor:wrap"}},
        {0, 70001, 3, {"fixed:12:8:round:saturate", "float:12:5", "fixed:20:12"}},
        {2, 70001, 3, {"fixed:16:15", "fixed:16:15", "fixed:16:15"}},
        {3, 131071, 2, {"fixed:14:6:floor:error", "fixed:18:12", "fixed:24:12"}},
        {1, 20000, 16, {"fixed:16:15", "fixed:18:15:round:wrap", "fixed:20:15"}},
    };
    std::mt19937 random(70001);
    for (const Case& test : cases) {
        const VariantKinds& kinds = allVariants[test.variant];
        RandomCall c{kinds, 64, test.M, test.N, false, false, {test.formats[0], test.formats[1], test.formats[2]}, {}, {}, {}};
        c.b = randomSignal(random, size_t(c.L), kinds.coefficient, false);
        for (Complex& v : c.b) v /= 64.0;
        c.x = randomSignal(random, size_t(c.M) * size_t(c.N), kinds.signal, false);
        c.zi = randomSignal(random, size_t(c.L) * size_t(c.N), kinds.state, false);
        SCOPED_TRACE(c.describe());
        const Outcome one = c.run(1);
        expectSame(one, c.run(4));
    }
}

// The widest words on the helpers: GMP and MPFR take the scratch of 65535-bit products, sums and
// overflow messages from the thread's stack, the deepest stack a helper's work reaches. Values
// spread over 2^-1074 to 2^1000 make sums of about 1600 significant bits, and -1e300 overflows a
// word of 535 integer bits (wrapped, saturated or an error).
TEST(ParallelFilterWidestWords, EqualsOneThreadBitForBit) {
    struct Case {
        const char* formats[3];
        bool spread;        // values scaled by 2^-1060 to 2^480
        bool endsInError;
    };
    const Case cases[] = {
        {{"fixed:65535:65000", "fixed:65535:65000", "fixed:65535:65000:floor:wrap"}, true, false},
        {{"fixed:65535:65000:round:wrap", "fixed:65535:65000", "fixed:65535:65000:floor:saturate"}, false, false},
        {{"fixed:65535:65000", "fixed:65535:65000", "fixed:65535:65000:floor:error"}, false, true},
    };
    std::mt19937 random(65535);
    std::uniform_int_distribution<int> exponent(-1060, 480);
    const auto spreadOut = [&](std::vector<Complex>& values) {
        for (Complex& v : values) v = {std::ldexp(v.real(), exponent(random)), std::ldexp(v.imag(), exponent(random))};
    };
    for (const Case& test : cases) {
        for (const VariantKinds& kinds : allVariants) {
            RandomCall c{kinds, 6, 48, 2, false, false, {test.formats[0], test.formats[1], test.formats[2]}, {}, {}, {}};
            c.b = randomSignal(random, size_t(c.L), kinds.coefficient, false);
            c.x = randomSignal(random, size_t(c.M) * size_t(c.N), kinds.signal, false);
            c.zi = randomSignal(random, size_t(c.L) * size_t(c.N), kinds.state, false);
            if (test.spread) {
                spreadOut(c.x);
                spreadOut(c.zi);
            }
            SCOPED_TRACE(c.describe());
            const Outcome one = c.run(1);
            EXPECT_EQ(one.error.empty(), !test.endsInError) << one.error;
            expectSame(one, c.run(4));
        }
    }
}

class ParallelFilter : public ::testing::TestWithParam<VariantKinds> {};

TEST_P(ParallelFilter, EqualsOneThreadBitForBit) {
    const VariantKinds kinds = GetParam();
    std::mt19937 random(4711 + static_cast<unsigned>(kinds.name[0]) * 7 + static_cast<unsigned>(kinds.name[1]));
    int failed = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const RandomCall call = randomCall(random, kinds, trial);
        SCOPED_TRACE(call.describe());
        const Outcome one = call.run(1);
        failed += one.error.empty() ? 0 : 1;
        for (int32_t threads : {3, 8}) {
            SCOPED_TRACE("threads=" + std::to_string(threads));
            expectSame(one, call.run(threads));
        }
        if (::testing::Test::HasFailure()) return;
    }
    // Error mode must have been met, or the test says nothing of it.
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(AllVariants, ParallelFilter, ::testing::ValuesIn(allVariants),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Which threads quantized. Copies of a quantizer that offers them note their thread; one that does
// not (as a caller's own class) stays with the calling thread.
struct Seen {
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::atomic<int> merges{0};
};

class ThreadNoting final : public Quantizer {
public:
    ThreadNoting(std::shared_ptr<Quantizer> inner, std::shared_ptr<Seen> seen, bool copies)
        : Quantizer(inner->precision), inner_(std::move(inner)), seen_(std::move(seen)), copies_(copies) {}
    void quantize(number* value) override {
        if (!noted_) {
            const std::lock_guard<std::mutex> guard(seen_->lock);
            seen_->threads.insert(std::this_thread::get_id());
            noted_ = true;
        }
        inner_->quantize(value);
        counter = inner_->counter;
    }
    std::unique_ptr<Quantizer> threadCopy() const override {
        if (!copies_) return nullptr;
        return std::make_unique<ThreadNoting>(std::shared_ptr<Quantizer>(inner_->threadCopy()), seen_, true);
    }
    void mergeThreadCopy(const Quantizer& copy) override {
        ++seen_->merges;
        inner_->mergeThreadCopy(*dynamic_cast<const ThreadNoting&>(copy).inner_);
        counter = inner_->counter;
    }

private:
    std::shared_ptr<Quantizer> inner_;
    std::shared_ptr<Seen> seen_;
    bool copies_;
    bool noted_ = false;
};

using testing_support::threadCount;

// A call of one channel: 64 taps over M samples of a slow sine, through three quantizers.
Call longCall(int32_t M, const std::vector<std::shared_ptr<Quantizer>>& active) {
    std::vector<double> b(64), x(static_cast<size_t>(M));
    for (size_t k = 0; k < b.size(); ++k) b[k] = (static_cast<double>(k) - 31.5) / 256.0;
    for (size_t m = 0; m < x.size(); ++m) x[m] = 0.9 * std::sin(0.001 * static_cast<double>(m));
    Call call;
    call.numerator = doubles({64, 1}, b);
    call.x = doubles({M, 1}, x);
    call.zi = doubles({64, 1}, std::vector<double>(64, 0.0));
    call.setQuantizers({kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                        active[0], active[1], active[2]});
    return call;
}

TEST(ParallelFilterPath, CopiesRunOnSeveralThreadsAndCallerClassesOnOne) {
    for (const bool copies : {true, false}) {
        SCOPED_TRACE(copies ? "quantizers with thread copies" : "a caller's quantizer class");
        auto seen = std::make_shared<Seen>();
        std::vector<std::shared_ptr<kov::FormatQuantizer>> inner;
        std::vector<std::shared_ptr<Quantizer>> active;
        for (const char* format : {"fixed:16:15", "fixed:20:17", "fixed:24:15"}) {
            inner.push_back(kov::makeQuantizer(format));
            active.push_back(std::make_shared<ThreadNoting>(inner.back(), seen, copies));
        }
        kov::CallOptions options;
        options.threads = 4;
        const std::vector<kov::Array> many = longCall(50000, active).run(2, options);
        if (copies) {
            // Four threads' copies of each of the three quantizers counted and were merged (which
            // threads took which blocks is the system's choice: under valgrind one may take all).
            EXPECT_EQ(seen->merges.load(), 4 * 3);
            EXPECT_GE(seen->threads.size(), 1u);
        } else {
            EXPECT_EQ(seen->merges.load(), 0);
            EXPECT_EQ(seen->threads, std::set<std::thread::id>{std::this_thread::get_id()});
        }
        // And the statistics merged from the copies are those of one thread.
        std::vector<std::shared_ptr<Quantizer>> plain;
        std::vector<std::shared_ptr<kov::FormatQuantizer>> reference;
        for (const char* format : {"fixed:16:15", "fixed:20:17", "fixed:24:15"}) {
            reference.push_back(kov::makeQuantizer(format));
            plain.push_back(reference.back());
        }
        options.threads = 1;
        const std::vector<kov::Array> one = longCall(50000, plain).run(2, options);
        EXPECT_EQ(kov::realPart(many[0].get()), kov::realPart(one[0].get()));
        for (size_t q = 0; q < 3; ++q) {
            EXPECT_TRUE(sameStatistics(inner[q]->statistics(), reference[q]->statistics())) << q;
            EXPECT_GT(reference[q]->statistics().operations, 0u);
        }
    }
}

// A quantizer whose thread copies fail as they add what a block saw (out of memory), while the
// quantizer itself does not: the call's blocks fail on the threads, and the call is filtered again
// on one thread.
class FailingCopies final : public Quantizer {
public:
    FailingCopies(std::shared_ptr<Quantizer> inner, std::shared_ptr<std::atomic<int>> failures, bool copy)
        : Quantizer(inner->precision), inner_(std::move(inner)), failures_(std::move(failures)), copy_(copy) {}
    void quantize(number* value) override {
        inner_->quantize(value);
        counter = inner_->counter;
    }
    bool registerRule(kov::QuantizerRule* rule) const noexcept override { return inner_->registerRule(rule); }
    void addTally(const kov::QuantizerStatistics& tally) override {
        if (copy_) {
            ++*failures_;
            throw std::bad_alloc();
        }
        inner_->addTally(tally);
        counter = inner_->counter;
    }
    std::unique_ptr<Quantizer> threadCopy() const override {
        return std::make_unique<FailingCopies>(std::shared_ptr<Quantizer>(inner_->threadCopy()), failures_, true);
    }
    void mergeThreadCopy(const Quantizer& copy) override {
        inner_->mergeThreadCopy(*dynamic_cast<const FailingCopies&>(copy).inner_);
        counter = inner_->counter;
    }

private:
    std::shared_ptr<Quantizer> inner_;
    std::shared_ptr<std::atomic<int>> failures_;
    bool copy_;
};

// Blocks on several threads that write Y's array straight away and then fail leave it to the call
// on one thread, which writes every element again: Y, ZF, the statistics and the counters are
// those of the call on one thread, bit for bit.
TEST(ParallelFilterPath, BlocksFailingOnTheThreadsAreFilteredAgainOnOne) {
    Outcome outcomes[2];
    auto failures = std::make_shared<std::atomic<int>>(0);
    for (const int32_t threads : {1, 4}) {
        std::vector<std::shared_ptr<kov::FormatQuantizer>> inner;
        std::vector<std::shared_ptr<Quantizer>> active;
        for (const char* format : {"fixed:16:15", "fixed:20:17", "fixed:24:15"}) {
            inner.push_back(kov::makeQuantizer(format));
            active.push_back(std::make_shared<FailingCopies>(inner.back(), failures, false));
        }
        kov::CallOptions options;
        options.threads = threads;
        const std::vector<kov::Array> outputs = longCall(50000, active).run(2, options);
        Outcome& outcome = outcomes[threads == 1 ? 0 : 1];
        outcome.y = complexValues(outputs[0].get());
        outcome.zf = complexValues(outputs[1].get());
        for (size_t q = 0; q < 3; ++q) {
            outcome.statistics.push_back(inner[q]->statistics());
            outcome.counters.push_back(active[q]->counter);
        }
    }
    EXPECT_GT(failures->load(), 0);  // the blocks on the threads did fail
    EXPECT_GT(outcomes[0].statistics[0].operations, 0u);
    expectSame(outcomes[0], outcomes[1]);
}

// An overflow in error mode on some thread ends the call as on one thread: the same message and
// statistics, no array and no thread left behind.
TEST(ParallelFilterPath, ErrorOnAThreadEndsTheCallAsOnOne) {
    std::vector<double> b(16, 0.0), x(10000, 0.25);
    b[0] = 0.5;
    for (size_t m : {3100u, 700u, 6300u}) x[m] = 100.0 + static_cast<double>(m);  // first in order: 700
    const int liveBefore = static_cast<int>(kov::liveArrayCount());
    const int threadsBefore = threadCount();
    Outcome outcomes[2];
    for (const int32_t threads : {1, 8}) {
        std::vector<std::shared_ptr<kov::FormatQuantizer>> active = {
            kov::makeQuantizer("fixed:16:10"), kov::makeQuantizer("fixed:24:14"), kov::makeQuantizer("fixed:12:4:floor:error")};
        Call call;
        call.numerator = doubles({16, 1}, b);
        call.x = doubles({5000, 2}, x);
        call.zi = doubles({16, 2}, std::vector<double>(32, 0.0));
        call.setQuantizers({kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                            active[0], active[1], active[2]});
        kov::CallOptions options;
        options.threads = threads;
        options.parallelWork = 0;
        Outcome& outcome = outcomes[threads == 1 ? 0 : 1];
        try {
            call.run(2, options);
        } catch (const kov::HostError& error) {
            outcome.error = error.what();
        }
        for (const auto& q : active) {
            outcome.statistics.push_back(q->statistics());
            outcome.counters.push_back(q->counter);
        }
    }
    EXPECT_EQ(outcomes[0].error, "Overflow in quantizer fixed:12:4:floor:error: value 799.75 is outside [-128, 127.9375].");
    expectSame(outcomes[0], outcomes[1]);
    EXPECT_EQ(kov::liveArrayCount(), liveBefore);
    EXPECT_EQ(testing_support::threadCountSettlingAt(threadsBefore), threadsBefore);
}

// A stop request ends a call on one thread or several with Interrupted, whether it came before the
// call or while it ran, and leaves no array and no thread behind.
TEST(ParallelFilterPath, StopRequestEndsTheCall) {
    const int liveBefore = static_cast<int>(kov::liveArrayCount());
    const int threadsBefore = threadCount();
    for (const int32_t threads : {1, 4}) {
        for (const bool early : {true, false}) {
            SCOPED_TRACE(std::to_string(threads) + (early ? " threads, asked before" : " threads, asked during"));
            // Multiple precision: this call would take many seconds.
            const std::vector<std::shared_ptr<Quantizer>> active = {
                kov::makeQuantizer("fixed:80:60"), kov::makeQuantizer("fixed:80:60"), kov::makeQuantizer("fixed:80:60")};
            const Call call = longCall(300000, active);
            kov::StopRequest stop;
            if (early) stop.request();
            std::thread asker([&] {
                if (!early) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    stop.request();
                }
            });
            kov::CallOptions options;
            options.threads = threads;
            options.stop = &stop;
            std::string error;
            try {
                call.run(2, options);
            } catch (const kov::Interrupted& interrupted) {
                error = interrupted.what();
            }
            asker.join();
            EXPECT_EQ(error, "The call was interrupted.");
        }
    }
    EXPECT_EQ(kov::liveArrayCount(), liveBefore);
    EXPECT_EQ(testing_support::threadCountSettlingAt(threadsBefore), threadsBefore);
    // A stop of an ended call reaches no later call.
    const std::vector<std::shared_ptr<Quantizer>> active = {
        kov::makeQuantizer("fixed:16:15"), kov::makeQuantizer("fixed:16:15"), kov::makeQuantizer("fixed:16:15")};
    EXPECT_NE(longCall(1000, active).run(2)[0], nullptr);
}

// Calls made at once from several threads are serialised, each giving what it gives alone.
TEST(ParallelFilterPath, ConcurrentCallersGetTheirOwnResults) {
    const char* const sums[] = {"fixed:12:10", "fixed:16:12:round:wrap", "fixed:20:16", "single"};
    auto resultOf = [&](int caller) {
        const std::vector<std::shared_ptr<Quantizer>> active = {
            kov::makeQuantizer("fixed:16:15"), kov::makeQuantizer("fixed:24:20"), kov::makeQuantizer(sums[caller])};
        return kov::realPart(longCall(20000 + 1000 * caller, active).run(2)[0].get());
    };
    std::vector<std::vector<double>> alone, together(4);
    for (int caller = 0; caller < 4; ++caller) alone.push_back(resultOf(caller));
    std::vector<std::thread> callers;
    for (int caller = 0; caller < 4; ++caller) {
        callers.emplace_back([&, caller] {
            for (int repeat = 0; repeat < 3; ++repeat) together[static_cast<size_t>(caller)] = resultOf(caller);
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(together, alone);
}

}  // namespace
