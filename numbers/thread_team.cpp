// Running the work of one call on several threads.
#include "numbers/thread_team.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "host/call_control.hpp"

namespace brovatil {

namespace {

// Runs work on the calling thread and on helpers started for this pass alone.
void runOnNewThreads(int32_t threads, const std::function<void(int32_t thread)>& guarded) {
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(static_cast<size_t>(std::max(threads - 1, 0)));
        for (int32_t t = 1; t < threads; ++t) helpers.emplace_back(guarded, t);
    } catch (const std::exception&) {
        // No more threads (or no memory for them): those started and this one share the work.
    }
    guarded(0);
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace

// Parked helpers and the pass they run. A pass is published under `lock` with a new generation;
// each helper whose index is below the pass's thread count runs it and counts itself out.
struct CallThreads::Team {
    std::mutex lock;
    std::condition_variable wake;      // a new pass, or the end of the call
    std::condition_variable finished;  // the last helper of a pass is done
    std::vector<std::thread> helpers;  // helper t - 1 runs work(t)
    const std::function<void(int32_t)>* work = nullptr;
    int32_t taking = 0;   // threads of the current pass, the calling thread included
    int32_t running = 0;  // helpers still in the current pass
    uint64_t generation = 0;
    bool closing = false;
    bool busy = false;    // a pass is running: a nested one gets threads of its own

    void serve(int32_t index) {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            wake.wait(held, [&] { return closing || generation != seen; });
            if (closing) return;
            seen = generation;
            if (index >= taking) continue;
            const std::function<void(int32_t)>& pass = *work;
            held.unlock();
            pass(index);
            held.lock();
            if (--running == 0) finished.notify_one();
        }
    }

    // Starts helpers up to threads - 1 (fewer where the system has none to give).
    void grow(int32_t threads) {
        try {
            while (static_cast<int32_t>(helpers.size()) < threads - 1) {
                const auto index = static_cast<int32_t>(helpers.size()) + 1;
                helpers.emplace_back([this, index] { serve(index); });
            }
        } catch (const std::exception&) {
            // Those started share the work.
        }
    }

    void run(int32_t threads, const std::function<void(int32_t)>& guarded) {
        busy = true;
        grow(threads);
        {
            const std::lock_guard<std::mutex> held(lock);
            work = &guarded;
            taking = std::min(threads, static_cast<int32_t>(helpers.size()) + 1);
            running = taking - 1;
            ++generation;
        }
        wake.notify_all();
        guarded(0);
        std::unique_lock<std::mutex> held(lock);
        finished.wait(held, [&] { return running == 0; });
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
    for (std::thread& helper : team_->helpers) helper.join();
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
    if (threads > 1 && team != nullptr && !team->busy) {
        team->run(threads, guarded);
    } else {
        runOnNewThreads(threads, guarded);
    }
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
