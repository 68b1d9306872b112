// A call's helper threads: kept across its passes, none left after it, nested and failing passes.
#include "numbers/thread_team.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_count.hpp"

namespace brovatil {
namespace {

using testing_support::threadCount;
using testing_support::threadCountSettlingAt;

// The threads that ran work(1) .. work(threads - 1) of one pass.
std::set<std::thread::id> helpersOfAPass(int32_t threads) {
    std::mutex lock;
    std::set<std::thread::id> seen;
    runOnThreads(threads, [&](int32_t thread) {
        if (thread == 0) return;
        const std::lock_guard<std::mutex> guard(lock);
        seen.insert(std::this_thread::get_id());
    });
    return seen;
}

TEST(CallThreads, PassesOfACallShareItsHelpersAndNoneOutlivesIt) {
    const int before = threadCount();
    std::set<std::thread::id> first;
    {
        const CallThreads helpers;
        first = helpersOfAPass(4);
        EXPECT_EQ(first.size(), 3u);
        EXPECT_EQ(helpersOfAPass(4), first);  // parked, not started again
        const std::set<std::thread::id> fewer = helpersOfAPass(2);
        EXPECT_EQ(fewer.size(), 1u);
        EXPECT_TRUE(first.count(*fewer.begin()) == 1);
        EXPECT_EQ(threadCount(), before + 3);
    }
    EXPECT_EQ(threadCountSettlingAt(before), before);
    // Without a call's helpers every pass starts and joins its own.
    EXPECT_EQ(helpersOfAPass(3).size(), 2u);
    EXPECT_EQ(threadCountSettlingAt(before), before);
}

// Passes that need more helpers than the call has start them while the pass runs: those started
// late still run their own work once, and those parked beyond a smaller pass run none of it.
TEST(CallThreads, EveryThreadOfAPassRunsItsWorkOnceAsTheTeamGrows) {
    const CallThreads helpers;
    for (const int32_t threads : {2, 5, 3, 8, 1, 8, 12}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::vector<std::atomic<int>> runs(12);
        runOnThreads(threads, [&](int32_t thread) { ++runs[static_cast<size_t>(thread)]; });
        for (int32_t thread = 0; thread < 12; ++thread) EXPECT_EQ(runs[static_cast<size_t>(thread)].load(), thread < threads ? 1 : 0) << thread;
    }
}

// A pass announced as the last one that wants the call's helpers: they end after it, before the
// call does, and passes after it (which should not happen, but may) still run all their work, on
// threads of their own that none of them outlives.
TEST(CallThreads, HelpersEndAfterTheLastPassAndLaterPassesStillRun) {
    const int before = threadCount();
    {
        const CallThreads helpers;
        EXPECT_EQ(helpersOfAPass(4).size(), 3u);
        endHelpersAfterNextPass();
        std::vector<std::atomic<int>> runs(6);
        runOnThreads(6, [&](int32_t thread) { ++runs[static_cast<size_t>(thread)]; });
        for (int32_t thread = 0; thread < 6; ++thread) EXPECT_EQ(runs[static_cast<size_t>(thread)].load(), 1) << thread;
        EXPECT_EQ(threadCountSettlingAt(before), before);  // ended while the call still runs
        EXPECT_EQ(helpersOfAPass(3).size(), 2u);
        EXPECT_EQ(threadCountSettlingAt(before), before);
    }
    EXPECT_EQ(threadCountSettlingAt(before), before);
}

TEST(CallThreads, NestedAndFailingPassesRunAllTheirWork) {
    const CallThreads helpers;
    std::atomic<int> inner{0};
    runOnThreads(3, [&](int32_t) { runOnThreads(2, [&](int32_t) { ++inner; }); });
    EXPECT_EQ(inner.load(), 6);
    EXPECT_THROW(runOnThreads(4,
                              [](int32_t thread) {
                                  if (thread == 2) throw std::runtime_error("block 2 failed");
                              }),
                 std::runtime_error);
    std::atomic<int> after{0};
    runOnThreads(4, [&](int32_t) { ++after; });
    EXPECT_EQ(after.load(), 4);
}

}  // namespace
}  // namespace brovatil
