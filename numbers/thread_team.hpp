// Running the work of one call on several threads, the calling thread among them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace brovatil {

// Runs work(0) on the calling thread and work(1) .. work(threads - 1) on helper threads, and
// returns when all have ended. The helpers are those of the calling thread's CallThreads, if it
// has one and is not running work already, else threads started here and joined before it
// returns; either way no thread outlives the call. Where the system has no more threads to give,
// the work of those not started is left undone: each work must share what it does with the others
// (take tasks from a common counter), not own a fixed part. The first exception any work throws
// is rethrown here once all have ended.
void runOnThreads(int32_t threads, const std::function<void(int32_t thread)>& work);

// Helper threads kept for the length of one call on the thread that makes it: a call runs a
// dozen passes on its threads (building and converting arrays, filtering, releasing), and starting
// sixteen threads for each costs about a millisecond, which a parked helper saves. Helpers are
// started when a pass first needs them, each joining that pass as soon as it runs, and are woken
// for each later pass; the destructor ends and joins them. Not copyable; one per call, on the
// calling thread's stack.
class CallThreads {
public:
    CallThreads();
    ~CallThreads();
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;

    struct Team;

private:
    std::unique_ptr<Team> team_;
    Team* outer_;  // the team this one hides while it lives
};

// Says that the calling thread's next pass on several threads is the last of its call that wants
// the call's helpers: they end as soon as each is done with that pass, while the calling thread
// finishes the call, instead of parking until the call ends and only then being woken to end
// (joining them then takes a good part of a millisecond). A pass after it still runs, on threads
// started for it alone. Nothing when the calling thread has no CallThreads.
void endHelpersAfterNextPass();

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
