// Running the work of one call on several threads.
#include "numbers/thread_team.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "host/call_control.hpp"

namespace brovatil {

void runOnThreads(int32_t threads, const std::function<void(int32_t thread)>& work) {
    std::mutex failureLock;
    std::exception_ptr failure;
    const auto guarded = [&](int32_t thread) noexcept {
        try {
            work(thread);
        } catch (...) {
            const std::lock_guard<std::mutex> guard(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(static_cast<size_t>(std::max(threads - 1, 0)));
        for (int32_t t = 1; t < threads; ++t) helpers.emplace_back(guarded, t);
    } catch (const std::exception&) {
        // No more threads (or no memory for them): those started and this one share the work.
    }
    guarded(0);
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

void forEachRange(int32_t threads, int64_t count, int64_t minimumRange,
                  const std::function<void(int64_t begin, int64_t end)>& body) {
    if (count <= 0) return;
    const int64_t rangeCount = std::max<int64_t>(1, std::min<int64_t>(threads * int64_t{4}, count / minimumRange));
    if (rangeCount == 1 || threads <= 1) {
        body(0, count);
        return;
    }
    const int64_t length = (count + rangeCount - 1) / rangeCount;
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    runOnThreads(static_cast<int32_t>(std::min<int64_t>(threads, rangeCount)), [&](int32_t) {
        try {
            for (int64_t range = next++; range < rangeCount && !failed.load(std::memory_order_relaxed);
                 range = next++) {
                const int64_t begin = range * length;
                body(begin, std::min(begin + length, count));
            }
        } catch (...) {
            failed.store(true);
            throw;
        }
    });
}

int32_t threadsForManyElements(int64_t count) {
    return static_cast<int32_t>(std::min<int64_t>(kovThreadsFor(count), std::max<int64_t>(1, count / elementsPerThread)));
}

}  // namespace brovatil
