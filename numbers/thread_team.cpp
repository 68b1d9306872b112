// Running the work of one call on several threads.
#include "numbers/thread_team.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include "host/call_control.hpp"

namespace brovatil {

namespace {

// A helper thread with a stack of helperStackBytes, joined by its owner. The default stack is the
// process's stack limit (8 MiB here): fifteen of those exceed the C library's cache of freed
// stacks (40 MiB), so every call mapped its helpers' stacks afresh, about a third of the time it
// took to start them. The deepest stack a helper's work was measured to reach is 32 KiB (over
// every test, the deepest at 65535-bit words); GMP and MPFR themselves reach 69 KiB at 65535 bits
// with every bit of the operands set and 94 KiB at any width above (they take larger scratch from
// the heap). 1 MiB leaves ten times that, and fifteen helpers fit the cache.
constexpr size_t helperStackBytes = size_t{1} << 20;

// How long the calling thread looks for the end of a pass's helpers before it sleeps.
constexpr std::chrono::microseconds awaitingSpin{500};

class Helper {
public:
    // Starts body on a new thread; false, with nothing started, when the system has none to give.
    bool start(std::function<void()> body) {
        auto owned = std::make_unique<std::function<void()>>(std::move(body));
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) return false;
        const bool started = pthread_attr_setstacksize(&attributes, helperStackBytes) == 0 &&
                             pthread_create(&id_, &attributes, &Helper::enter, owned.get()) == 0;
        pthread_attr_destroy(&attributes);
        if (started) owned.release();  // the thread frees it
        return started;
    }
    void join() { pthread_join(id_, nullptr); }

private:
    static void* enter(void* body) noexcept {
        const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
        (*owned)();
        return nullptr;
    }

    pthread_t id_{};
};

// Starts body on a new thread kept in `helpers`; false, with nothing started, where the system has
// no more threads (or no memory for them) to give: those started share the work.
bool startHelper(std::vector<Helper>& helpers, std::function<void()> body) noexcept {
    try {
        // Room first: a started thread must be kept to be joined.
        if (helpers.size() == helpers.capacity()) helpers.reserve(std::max<size_t>(16, 2 * helpers.capacity()));
        Helper helper;
        if (!helper.start(std::move(body))) return false;
        helpers.push_back(helper);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Runs work on the calling thread and on helpers started for this pass alone.
void runOnNewThreads(int32_t threads, const std::function<void(int32_t thread)>& guarded) {
    std::vector<Helper> helpers;
    for (int32_t index = 1; index < threads; ++index) {
        if (!startHelper(helpers, [&guarded, index] { guarded(index); })) break;
    }
    guarded(0);
    for (Helper& helper : helpers) helper.join();
}

}  // namespace

// Parked helpers and the pass they run. A pass is published under `lock` with a new generation;
// each helper whose index is below the pass's thread count runs it and counts itself out.
struct CallThreads::Team {
    std::mutex lock;
    std::condition_variable wake;      // a new pass, or the end of the call
    std::condition_variable finished;  // the last helper of a pass is done
    std::vector<Helper> helpers;       // helper t - 1 runs work(t)
    const std::function<void(int32_t)>* work = nullptr;
    int32_t taking = 0;   // threads of the current pass, the calling thread included
    std::atomic<int32_t> running{0};  // helpers still in the current pass; changed under `lock`
    uint64_t generation = 0;
    bool closing = false;
    bool busy = false;    // a pass is running: a nested one gets threads of its own
    bool endAfterNextPass = false;
    bool lastPass = false;  // the helpers end after the current pass
    bool spent = false;     // the helpers have ended or are ending: later passes start their own

    // A helper started during a pass joins it: it counts as having seen the pass before.
    void serve(int32_t index, uint64_t seen) {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            wake.wait(held, [&] { return closing || generation != seen; });
            if (closing) return;
            seen = generation;
            if (index < taking) {
                const std::function<void(int32_t)>& pass = *work;
                held.unlock();
                pass(index);
                held.lock();
                if (--running == 0) finished.notify_one();
            }
            if (lastPass) return;
        }
    }

    // The pass is published before any helper is started, so that the helpers already there, and
    // each new one as soon as it runs, take its work while the calling thread starts the others
    // (starting fourteen takes most of a millisecond).
    void run(int32_t threads, const std::function<void(int32_t)>& guarded) {
        busy = true;
        const auto parked = static_cast<int32_t>(helpers.size());
        {
            const std::lock_guard<std::mutex> held(lock);
            work = &guarded;
            taking = threads;
            running = std::min(threads - 1, parked);
            lastPass = endAfterNextPass;
            spent = lastPass;
            endAfterNextPass = false;
            ++generation;
        }
        if (parked > 0) wake.notify_all();
        for (int32_t index = parked + 1; index < threads; ++index) {
            {
                const std::lock_guard<std::mutex> held(lock);
                ++running;  // the pass cannot end before the calling thread has run its part
            }
            if (!startHelper(helpers, [this, index, seen = generation - 1] { serve(index, seen); })) {
                const std::lock_guard<std::mutex> held(lock);
                --running;
                break;
            }
        }
        guarded(0);
        awaitHelpers();
    }

    // The helpers end their parts of a pass soon after the calling thread (the blocks of a filter
    // pass shorten towards its end), sooner than a thread asleep is woken on an idle core of a
    // virtual machine (some 50 to 100 microseconds). So the calling thread looks for their end
    // for up to awaitingSpin before it sleeps, yielding its core to any thread that waits for it.
    void awaitHelpers() {
        const auto until = std::chrono::steady_clock::now() + awaitingSpin;
        while (running.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        std::unique_lock<std::mutex> held(lock);
        finished.wait(held, [&] { return running.load(std::memory_order_relaxed) == 0; });
        work = nullptr;
        busy = false;
    }
};

namespace {

thread_local CallThreads::Team* currentTeam = nullptr;

}  // namespace

CallThreads::CallThreads() : team_(std::make_unique<Team>()), outer_(currentTeam) { currentTeam = team_.get(); }

CallThreads::~CallThreads() {
    {
        const std::lock_guard<std::mutex> held(team_->lock);
        team_->closing = true;
    }
    team_->wake.notify_all();
    for (Helper& helper : team_->helpers) helper.join();
    currentTeam = outer_;
}

void runOnThreads(int32_t threads, const std::function<void(int32_t thread)>& work) {
    std::mutex failureLock;
    std::exception_ptr failure;
    const std::function<void(int32_t)> guarded = [&](int32_t thread) noexcept {
        try {
            work(thread);
        } catch (...) {
            const std::lock_guard<std::mutex> guard(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    CallThreads::Team* team = currentTeam;
    if (threads > 1 && team != nullptr && !team->busy && !team->spent) {
        team->run(threads, guarded);
    } else {
        runOnNewThreads(threads, guarded);
    }
    if (failure) std::rethrow_exception(failure);
}

void endHelpersAfterNextPass() {
    CallThreads::Team* team = currentTeam;
    if (team != nullptr && !team->busy) team->endAfterNextPass = true;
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
