// Serialising plug-in calls, stop requests and the thread setting of the running call.
#include "runtime/call_control.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

// Publishes the settings of the running plug-in call as process-wide state that code inside the
// call can poll. CallScope resolves the thread count, then sets the active stop request, thread
// count, work share and stop flag under stopLock; its destructor clears the request and the flag
// and puts the thread count back to 1. StopRequest::request() takes the same lock, so it raises
// the flag only while its own call is active. kovThreadsFor() reads the settings without the lock.
std::atomic<bool> kovStopRequested{false};

void kovRaiseStop() { throw kov::Interrupted(); }

namespace kov {

namespace {

// The stop request of the running call and its threads; guarded by stopLock so that a late request
// of an ended call can never reach the next one.
std::mutex stopLock;
const StopRequest* activeStop = nullptr;
std::atomic<int32_t> activeThreads{1};
std::atomic<int64_t> activeParallelWork{defaultParallelWork};

constexpr const char* threadsVariable = "BROVATIL_THREADS";

std::string allowedThreads() {
    return "a whole number from 1 to " + std::to_string(maxCallThreads) + ", or 0 for every core";
}

}  // namespace

Interrupted::Interrupted() : HostError("The call was interrupted.") {}
Interrupted::~Interrupted() = default;

void StopRequest::request() noexcept {
    const std::lock_guard<std::mutex> guard(stopLock);
    // Kept even when no call uses this request yet: the CallScope constructor reads it and then
    // starts the call with the flag already raised.
    requested_.store(true);
    if (activeStop == this) kovStopRequested.store(true);
}

int32_t availableCores() {
    // Asked once: a call's default thread count must not cost a system call every time.
    static const int32_t cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
        return std::clamp(CPU_COUNT(&set), 1, maxCallThreads);
    }();
    return cores;
}

int32_t resolveThreads(int32_t requested) {
    if (requested < 0 || requested > maxCallThreads) {
        raiseHostError("threads: " + std::to_string(requested) + " is not a thread count; expected " +
                       allowedThreads() + ".");
    }
    if (requested > 0) return requested;
    const char* setting = std::getenv(threadsVariable);
    if (setting == nullptr || *setting == '\0') return availableCores();
    const std::string_view text(setting);
    int32_t value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "4x" is refused, and so is "+4", because from_chars
    // takes no plus sign.
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > maxCallThreads) {
        raiseHostError(std::string(threadsVariable) + "=" + std::string(text) + " is not a thread count; expected " +
                       allowedThreads() + ".");
    }
    return value == 0 ? availableCores() : value;
}

std::recursive_mutex& callLock() {
    static std::recursive_mutex lock;
    return lock;
}

CallScope::CallScope(const CallOptions& options) {
    // Resolved before any setting is changed, so a HostError for a bad count leaves the published
    // state as it was.
    const int32_t threads = resolveThreads(options.threads);
    const std::lock_guard<std::mutex> guard(stopLock);
    activeStop = options.stop;
    activeThreads.store(threads);
    activeParallelWork.store(options.parallelWork);
    kovStopRequested.store(options.stop != nullptr && options.stop->requested());
}

CallScope::~CallScope() {
    const std::lock_guard<std::mutex> guard(stopLock);
    activeStop = nullptr;
    activeThreads.store(1);
    kovStopRequested.store(false);
}

}  // namespace kov

int32_t kovThreadsFor(int64_t work) {
    const int32_t threads = kov::activeThreads.load(std::memory_order_relaxed);
    const int64_t perThread = kov::activeParallelWork.load(std::memory_order_relaxed);
    if (perThread <= 0) return threads;
    // With 32768 per thread, work of 100000 gives 3 threads if the call has that many; work below
    // 65536 gives 1.
    return static_cast<int32_t>(std::clamp<int64_t>(work / perThread, 1, threads));
}
