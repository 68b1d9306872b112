// Running the work of one call on several threads, the calling thread among them.
#pragma once

#include <cstdint>
#include <functional>

namespace brovatil {

// Runs work(0) on the calling thread and work(1) .. work(threads - 1) on threads of their own,
// started here and joined before it returns, so no thread outlives it. Where the system has no more
// threads to give, the work of those not started is left undone: each work must share what it
// does with the others (take tasks from a common counter), not own a fixed part. The first
// exception any work throws is rethrown here once all have ended.
void runOnThreads(int32_t threads, const std::function<void(int32_t thread)>& work);

// Runs body(begin, end) over ranges covering [0, count), on up to `threads` threads, none with
// fewer than minimumRange elements; the first exception a range throws is rethrown here, once
// every thread has stopped taking ranges.
void forEachRange(int32_t threads, int64_t count, int64_t minimumRange,
                  const std::function<void(int64_t begin, int64_t end)>& body);

// The threads the host allows for an element-wise pass over `count` numbers: as for as many of the
// filter's tap operations, and at least elementsPerThread numbers for each thread.
inline constexpr int64_t elementsPerThread = int64_t{1} << 15;
int32_t threadsForManyElements(int64_t count);
inline int32_t threadsForElements(int64_t count) {
    return count < 2 * elementsPerThread ? 1 : threadsForManyElements(count);
}

// body(begin, end) over ranges covering [0, count), on the threads the host allows for that many
// numbers; a short pass is one direct call.
template <class Body>
void forEachElementRange(int64_t count, const Body& body) {
    const int32_t threads = threadsForElements(count);
    if (threads > 1) {
        forEachRange(threads, count, elementsPerThread, body);
    } else if (count > 0) {
        body(int64_t{0}, count);
    }
}

}  // namespace brovatil
