// Stress: memory stays bounded on long runs and long traces, and a trace history that cannot be
// allocated (larger than any address space, or than a limit set in a child) ends in
// "Out of memory." with nothing left behind.
//
// Peak memory is measured in a forked child (so that earlier tests neither hide nor inflate it) as
// the growth of its peak resident size (VmHWM) over its resident size when the work starts.
// Under AddressSanitizer resident sizes measure the sanitizer's shadow and quarantine, not us, and
// its operator new reports an impossible request instead of throwing std::bad_alloc; those checks
// are skipped there and left to LeakSanitizer and the plain builds.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/array.hpp"
#include "host/large_blocks.hpp"
#include "runtime/error.hpp"
#include "runtime/large_blocks.hpp"
#include "runtime/quantizers.hpp"
#include "support/plugin_calls.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KOV_STRESS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOV_STRESS_UNDER_ASAN 1
#endif
#endif

namespace {

using testing_support::Call;

constexpr int64_t MiB = 1 << 20;

#ifdef KOV_STRESS_UNDER_ASAN
constexpr bool underAsan = true;
#else
constexpr bool underAsan = false;
#endif

// The long run's length: 10^7 samples in optimised builds, fewer where the arithmetic is many times
// slower: 10^6 under AddressSanitizer, 3 * 10^5 (five blocks) in Debug. The bound below does not
// depend on the length; more blocks only make a leak per block stand out more.
#if defined(KOV_STRESS_UNDER_ASAN)
constexpr int64_t longRunSamples = 1'000'000;
#elif defined(NDEBUG)
constexpr int64_t longRunSamples = 10'000'000;
#else
constexpr int64_t longRunSamples = 300'000;
#endif

// Allowance for what a process touches once whatever it computes: allocator arenas, the pages of
// the libraries' code and data that the first call brings in.
constexpr int64_t fixedAllowance = 16 * MiB;

// A /proc/self/status field in bytes (it is given in kB), or -1.
int64_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
    return -1;
}

// Runs `work` in a forked child and returns what it returns, or -1 when the child failed (its
// message is on stderr); `work` returns -1 for a failure of its own.
int64_t inChild(const std::function<int64_t()>& work) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(pipeEnds[0]);
        int64_t result = -1;
        try {
            result = work();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "stress child: %s\n", error.what());
        }
        const ssize_t written = write(pipeEnds[1], &result, sizeof result);
        _exit(written == sizeof result && result >= 0 ? 0 : 1);
    }
    close(pipeEnds[1]);
    int64_t result = -1;
    if (read(pipeEnds[0], &result, sizeof result) != sizeof result) result = -1;
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : -1;
}

// The growth of the peak resident size of a forked child while it runs `work`, in bytes; -1 when
// the child failed.
int64_t peakGrowthOf(const std::function<void()>& work) {
    return inChild([&] {
        // Resets the peak to the present size, so the peak measures this work alone.
        std::ofstream("/proc/self/clear_refs") << "5";
        const int64_t before = statusBytes("VmRSS");
        work();
        return statusBytes("VmHWM") - before;
    });
}

// Heap bytes in use: small blocks and mapped large ones.
int64_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// In a child: limits the address space to what the child uses plus `headroom` and runs the call.
// 0: "Out of memory." with every host array freed and the heap in use grown by at most
// `heapAllowance`; 1: another error; 2: host arrays left; 3: heap left; 4: the call completed;
// -1: the limit could not be set.
int64_t runUnderLimit(const Call& call, int32_t nOutputs, int64_t headroom, int64_t heapAllowance) {
    // Loaded first: the limit is on what the call allocates, and the plug-in's own mappings grow
    // with every kernel built into it.
    testing_support::brovatilModule();
    const rlim_t limit = static_cast<rlim_t>(statusBytes("VmSize") + headroom);
    const struct rlimit addressSpace = {limit, limit};
    if (setrlimit(RLIMIT_AS, &addressSpace) != 0) return -1;
    const int64_t arraysBefore = kov::liveArrayCount();
    const int64_t heapBefore = heapInUse();
    std::string message;
    try {
        call.run(nOutputs);
        return 4;
    } catch (const kov::HostError& error) {
        message = error.what();
    }
    if (message != "Out of memory.") {
        std::fprintf(stderr, "stress child: the call ended with \"%s\"\n", message.c_str());
        return 1;
    }
    if (kov::liveArrayCount() != arraysBefore) return 2;
    if (heapInUse() - heapBefore > heapAllowance) return 3;
    return 0;
}

// L antisymmetric taps (b[L - 1 - k] = -b[k]) in Q15.
std::vector<double> antisymmetricTaps(int32_t L) {
    std::vector<double> b(static_cast<size_t>(L));
    for (int32_t k = 0; k < L / 2; ++k) {
        const double value = std::ldexp(std::round(std::ldexp(1.0 / (k + 1.5), 15)), -15);
        b[static_cast<size_t>(k)] = value;
        b[static_cast<size_t>(L - 1 - k)] = -value;
    }
    return b;
}

// A deterministic Q15 test signal; `start` is the index of the first sample.
std::vector<double> signalBlock(int64_t start, int32_t count) {
    std::vector<double> x(static_cast<size_t>(count));
    uint64_t state = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(start);
    for (double& v : x) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        v = std::ldexp(static_cast<double>(static_cast<int16_t>(state >> 48)), -15);
    }
    return x;
}

void setFixedQuantizers(Call& call) {
    call.setQuantizers({kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                        kov::makeQuantizer("fixed:16:15:round:saturate"), kov::makeQuantizer("fixed:32:30:floor:saturate"),
                        kov::makeQuantizer("fixed:40:30:floor:wrap")});
}

void report(const std::string& what, const std::string& text) {
    std::printf("[ stress   ] %s: %s\n", what.c_str(), text.c_str());
    ::testing::Test::RecordProperty(what, text);
}

// 64 taps over longRunSamples samples in calls of blockSize samples, each block's ZF the next
// block's ZI. Nothing may grow with the number of blocks: the peak must stay within what one block
// needs, per sample 8 bytes of input X, 16 of its number array, 16 of the Y number array, 8 of the
// output Y and 8 of the signal the test generates (56 bytes), twice over for the allocator's
// freedom to place one block's arrays before the last one's are reused, plus the fixed allowance:
//   peak growth <= 2 * 56 * blockSize + 16 MiB.
TEST(StressMemory, LongBlockedRunStaysWithinOneBlocksMemory) {
    constexpr int32_t L = 64;
    constexpr int32_t blockSize = 1 << 16;
    int64_t blocks = 0;
    const int64_t growth = peakGrowthOf([&] {
        Call call;
        call.numerator = testing_support::doubles({L, 1}, antisymmetricTaps(L));
        call.zi = testing_support::doubles({L, 1}, std::vector<double>(L, 0.0));
        setFixedQuantizers(call);
        for (int64_t start = 0; start < longRunSamples; start += blockSize) {
            const auto count = static_cast<int32_t>(std::min<int64_t>(blockSize, longRunSamples - start));
            call.x = testing_support::doubles({count, 1}, signalBlock(start, count));
            std::vector<kov::Array> outputs = call.run(2);
            call.zi = std::move(outputs[1]);
            ++blocks;
        }
    });
    ASSERT_GE(growth, 0) << "the long run failed in its child process";
    const int64_t bound = 2 * 56 * int64_t{blockSize} + fixedAllowance;
    report("long run", std::to_string(longRunSamples) + " samples, 64 taps, blocks of " + std::to_string(blockSize) +
                           ": peak RSS growth " + std::to_string(growth / 1024) + " KiB, bound " +
                           std::to_string(bound / 1024) + " KiB");
    if (underAsan) GTEST_SKIP() << "resident size under AddressSanitizer is the sanitizer's";
    EXPECT_LE(growth, bound);
}

// A trace of 10^5 samples with 64 taps keeps a history of S * (M + 1) states. At its peak the call
// holds the history (16-byte numbers) and the ZF array made from it (8-byte doubles), so
//   peak growth <= 24 * S * (M + 1) * 1.05 + 16 MiB
// (5% for the samples' own arrays: X, Y and stepCounts, 48 bytes per sample, under 1% of it), and
// at least the 8 * S * (M + 1) bytes of the ZF it returns.
TEST(StressMemory, TraceHistoryCostsAboutOneStateCopyPerSample) {
    constexpr int32_t L = 64;
    constexpr int32_t M = 100'000;
    const int64_t growth = peakGrowthOf([&] {
        Call call;
        call.numerator = testing_support::doubles({L, 1}, antisymmetricTaps(L));
        call.zi = testing_support::doubles({L, 1}, std::vector<double>(L, 0.0));
        call.x = testing_support::doubles({M, 1}, signalBlock(0, M));
        setFixedQuantizers(call);
        const std::vector<kov::Array> outputs = call.run(3);
        if (kov::dimensions(outputs[1].get()) != std::vector<int32_t>{L, M + 1}) {
            throw std::runtime_error("the history has the wrong shape");
        }
    });
    ASSERT_GE(growth, 0) << "the trace failed in its child process";
    const int64_t historyElements = int64_t{L} * (M + 1);
    const auto bound = static_cast<int64_t>(24.0 * static_cast<double>(historyElements) * 1.05) + fixedAllowance;
    report("trace", std::to_string(M) + " samples, 64 taps: peak RSS growth " + std::to_string(growth / 1024) +
                        " KiB, " + std::to_string(growth / (M + 1)) + " bytes per sample of history (" +
                        std::to_string(growth / historyElements) + " per state element), bound " +
                        std::to_string(bound / 1024) + " KiB");
    if (underAsan) GTEST_SKIP() << "resident size under AddressSanitizer is the sanitizer's";
    EXPECT_LE(growth, bound);
    EXPECT_GE(growth, 8 * historyElements) << "the measurement missed the history";
}

// S = 2^22 taps and M = 2^22 - 1 samples: the history needs S * (M + 1) = 2^44 numbers of 16 bytes,
// 256 TiB, beyond any x86-64 address space. The call must end with "Out of memory." and give back
// everything it made: no host array and no heap memory may remain (the four number arrays alone
// are 256 MiB).
TEST(StressMemory, ImpossibleHistoryEndsInOutOfMemoryAndLeaksNothing) {
    if (underAsan) GTEST_SKIP() << "AddressSanitizer's operator new aborts instead of throwing std::bad_alloc";
    constexpr int32_t S = 1 << 22;
    constexpr int32_t M = (1 << 22) - 1;
    Call call;
    call.numerator = testing_support::doubles({S, 1}, std::vector<double>(S, 0.25));
    call.zi = testing_support::doubles({S, 1}, std::vector<double>(S, 0.0));
    call.x = testing_support::doubles({M, 1}, std::vector<double>(M, 0.5));
    setFixedQuantizers(call);
    // A released block kept for reuse before the call; the heap measured with it counted in.
    kovGiveBackLargeBlock(kovTakeLargeBlock(8 * MiB), 8 * MiB);
    ASSERT_EQ(kov::blockCacheBytes(), 8 * MiB);
    const int64_t arraysBefore = kov::liveArrayCount();
    const int64_t heapBefore = heapInUse();
    std::string message;
    try {
        call.run(3);
    } catch (const kov::HostError& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "Out of memory.");
    EXPECT_EQ(kov::liveArrayCount(), arraysBefore);
    EXPECT_EQ(kov::blockCacheBytes(), 0) << "a call out of memory must leave no block kept";
    EXPECT_LE(heapInUse() - heapBefore, 1 * MiB) << "heap in use grew by " << (heapInUse() - heapBefore) << " bytes";
}

// Blocks kept for reuse never make an allocation fail: a child limits its address space to what it
// uses plus 64 MiB and keeps three released blocks of 12 MiB. A block of 32 MiB then fits only once
// they are freed, which the host does before it gives up; so do a host array of 32 MiB, an operator
// new of 32 MiB while a call runs, and a call on one thread whose X and Y take 16 MiB of numbers each
// and its output 8 MiB, sizes the kept blocks cannot serve.
// The limit counts from the child's address space, so free heap space an earlier test of the same
// process left would serve what must not fit: like the other tests under a limit, it means what it
// says in a process of its own, as ctest runs every test.
TEST(StressMemory, KeptBlocksAreFreedBeforeAnAllocationFails) {
    if (underAsan) GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and cannot run under a limit";
    const int64_t outcome = inChild([]() -> int64_t {
        const auto keepThree = [] {
            void* blocks[3] = {kovTakeLargeBlock(12 * MiB), kovTakeLargeBlock(12 * MiB), kovTakeLargeBlock(12 * MiB)};
            for (void* block : blocks) kovGiveBackLargeBlock(block, 12 * MiB);
            return kov::blockCacheBytes() == 36 * MiB;
        };
        constexpr int32_t L = 64;
        constexpr int32_t M = 1 << 20;
        Call call;
        call.numerator = testing_support::doubles({L, 1}, antisymmetricTaps(L));
        call.zi = testing_support::doubles({L, 1}, std::vector<double>(L, 0.0));
        call.x = testing_support::doubles({M, 1}, signalBlock(0, M));
        setFixedQuantizers(call);
        const rlim_t limit = static_cast<rlim_t>(statusBytes("VmSize") + 64 * MiB);
        const struct rlimit addressSpace = {limit, limit};
        if (setrlimit(RLIMIT_AS, &addressSpace) != 0) return -1;
        if (!keepThree()) return 1;
        void* large = kovTakeLargeBlock(32 * MiB);
        if (kov::blockCacheBytes() != 0) return 2;
        kovGiveBackLargeBlock(large, 32 * MiB);
        kov::emptyBlockCache();
        // A host array of 32 MiB of zeros, and during a call an operator new of 32 MiB.
        if (!keepThree()) return 1;
        if (kov::makeZeros(std::vector<int32_t>{4 << 20, 1}, false) == nullptr || kov::blockCacheBytes() != 0) return 3;
        if (!keepThree()) return 1;
        {
            const kov::KeptBlocksFreedWhenShort inCall;
            if (std::make_unique<char[]>(32 * MiB) == nullptr || kov::blockCacheBytes() != 0) return 4;
        }
        if (!keepThree()) return 1;
        kov::CallOptions oneThread;
        oneThread.threads = 1;
        call.run(2, oneThread);  // 42 MiB kept (with their alignment) and 46 MiB more: over the limit
        return 0;
    });
    EXPECT_EQ(outcome, 0) << "1: the blocks were not kept; 2: they were not freed; -1: see the child's message";
}

// A plausible size made impossible: a child limits its address space to what it uses plus 512 MiB
// and traces 2^20 samples with 64 taps, whose history needs 1 GiB. The inputs and their number
// arrays (about 50 MiB) fit; the history does not. The call must end with "Out of memory." and
// free every host array and all heap memory it took.
TEST(StressMemory, HistoryBeyondTheAddressSpaceLimitEndsInOutOfMemory) {
    if (underAsan) GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and cannot run under a limit";
    constexpr int32_t L = 64;
    constexpr int32_t M = 1 << 20;
    const int64_t outcome = inChild([&]() -> int64_t {
        Call call;
        call.numerator = testing_support::doubles({L, 1}, antisymmetricTaps(L));
        call.zi = testing_support::doubles({L, 1}, std::vector<double>(L, 0.0));
        call.x = testing_support::doubles({M, 1}, signalBlock(0, M));
        setFixedQuantizers(call);
        return runUnderLimit(call, 3, 512 * MiB, 1 * MiB);
    });
    EXPECT_EQ(outcome, 0) << "see runUnderLimit";
}

// Multiple precision under a limit: GMP ends the process when one of its allocations fails, so a
// call at 65,535 bits must run out of memory at an allocation of ours. Children limit their
// address space to what they use plus 4 to 60 MiB and filter 400 samples (three number arrays of
// about 3.3 MiB each, and the temporaries of 65,535-bit arithmetic), or trace them (a history of
// 2005 numbers, 16 MiB): each call either completes or ends with "Out of memory.", freeing every
// host array and all heap memory but the few released number blocks kept for reuse.
TEST(StressMemory, MultiplePrecisionUnderALimitEndsInOutOfMemory) {
    if (underAsan) GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and cannot run under a limit";
    constexpr int32_t L = 5;
    constexpr int32_t M = 400;
    int outOfMemory = 0;
    int completed = 0;
    for (int32_t nOutputs : {2, 3}) {
        for (int64_t headroom = 4 * MiB; headroom <= 60 * MiB; headroom += 8 * MiB) {
            SCOPED_TRACE(std::to_string(nOutputs) + " outputs, " + std::to_string(headroom / MiB) + " MiB");
            const int64_t outcome = inChild([&]() -> int64_t {
                Call call;
                call.numerator = testing_support::doubles({L, 1}, {0.5, 0.25, 0.0, -0.25, -0.5});
                call.zi = testing_support::doubles({L, 1}, std::vector<double>(L, 0.0));
                call.x = testing_support::doubles({M, 1}, signalBlock(0, M));
                const char* wide = "fixed:65535:65000";
                call.setQuantizers({kov::makeQuantizer("none"), kov::makeQuantizer("none"), kov::makeQuantizer("none"),
                                    kov::makeQuantizer(wide), kov::makeQuantizer(wide), kov::makeQuantizer(wide)});
                return runUnderLimit(call, nOutputs, headroom, 2 * MiB);
            });
            EXPECT_TRUE(outcome == 0 || outcome == 4) << "outcome " << outcome << " (see runUnderLimit)";
            outOfMemory += outcome == 0 ? 1 : 0;
            completed += outcome == 4 ? 1 : 0;
        }
    }
    EXPECT_GT(outOfMemory, 0);
    EXPECT_GT(completed, 0);
}

// Holds every block malloc can still give, the largest first, so that the next allocation of any
// size fails; `held` has room for all of them, so that keeping them allocates nothing more.
void exhaustHeap(std::vector<void*>& held) {
    for (size_t size = size_t{1} << 30; size >= 16; size /= 2) {
        while (held.size() < held.capacity()) {
            void* block = std::malloc(size);
            if (block == nullptr) break;
            held.push_back(block);
        }
    }
}

// GMP's reserve at work, under a limit with nothing left to allocate: a 65,535-bit product whose
// temporaries find no memory completes on the reserve, exactly; the next operation cannot have the
// reserve back and must end with std::bad_alloc before GMP meets a failed allocation (which would
// end the child: outcome -1).
TEST(StressMemory, SpentGmpReserveEndsTheNextOperationWithBadAlloc) {
    if (underAsan) GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and cannot run under a limit";
    const int64_t outcome = inChild([]() -> int64_t {
        constexpr unsigned long precision = 65535;
        // Squaring doubles the significant bits: after eleven, both fill all 65,535 (and their
        // product, about 10^119, is a double).
        number a(4.0 / 3.0, precision, true);
        number b(6.0 / 7.0, precision, true);
        for (int i = 0; i < 11; ++i) {
            a.assignProduct(a, a);
            b.assignProduct(b, b);
        }
        number expected(0.0, precision, true);
        expected.assignProduct(a, b);
        number product(0.0, precision, true);
        std::vector<void*> held;
        held.reserve(1 << 20);
        const rlim_t limit = static_cast<rlim_t>(statusBytes("VmSize") + 64 * MiB);
        const struct rlimit addressSpace = {limit, limit};
        if (setrlimit(RLIMIT_AS, &addressSpace) != 0) return -1;
        exhaustHeap(held);
        int64_t result = 0;
        product.assignProduct(a, b);
        try {
            a.assignProduct(a, b);
            result = 1;  // the reserve was not needed, or was not asked for again
        } catch (const std::bad_alloc&) {
        }
        for (void* block : held) std::free(block);
        number difference(0.0, precision, true);
        difference.assignDifference(product, expected);
        if (difference.todouble() != 0.0 || product.todouble() == 0.0) result = 2;
        return result;
    });
    EXPECT_EQ(outcome, 0) << "1: no std::bad_alloc after the reserve was spent; 2: the product is wrong";
}

}  // namespace
