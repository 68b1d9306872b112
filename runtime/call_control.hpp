// Serialising plug-in calls, asking a running call to stop, and its thread setting.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/call_control.hpp"
#include "host/export.hpp"
#include "runtime/error.hpp"

namespace kov {

// The error a call ends with when it was asked to stop; what() is "The call was interrupted.".
class KOV_HOST_API Interrupted : public HostError {
public:
    Interrupted();
    ~Interrupted() override;
};

// A request to stop one call early. request() may come from any thread at any moment: before the
// call starts (it then stops at its first check), while it runs (it stops within one block of
// samples, with Interrupted), or after it ended (no effect). Not for signal handlers: it takes a
// lock.
class KOV_HOST_API StopRequest {
public:
    void request() noexcept;
    bool requested() const noexcept { return requested_.load(); }

private:
    std::atomic<bool> requested_{false};
};

// Tap operations (samples times taps) each thread of a call is given at least: starting a thread
// costs about 50 us, a tenth of what filtering this much takes in double mode. So a call below
// twice this stays on one thread, and a larger one takes a thread per this much work.
inline constexpr int64_t defaultParallelWork = int64_t{1} << 15;

// Largest thread count a call accepts.
inline constexpr int32_t maxCallThreads = 1024;

struct CallOptions {
    // Threads the call may use: 1 is the one-thread path exactly; 0 takes $BROVATIL_THREADS when
    // it is set, else every core this process may run on.
    int32_t threads = 0;
    // Tap operations each thread must have; 0 gives every call all its threads, however small
    // (for tests).
    int64_t parallelWork = defaultParallelWork;
    // Stops the call when requested; null: the call runs to its end.
    const StopRequest* stop = nullptr;
};

// Cores this process may run on (its CPU affinity when first asked), at least 1.
KOV_HOST_API int32_t availableCores();

// The thread count a call with `requested` threads runs with: `requested` itself (1 to
// maxCallThreads), or for 0 $BROVATIL_THREADS or availableCores(). Raises a HostError naming the
// value and what is allowed for a count out of range or a malformed environment variable.
KOV_HOST_API int32_t resolveThreads(int32_t requested);

// Every plug-in call holds this lock from start to end, because the plug-in's quantizer slots and
// the number defaults are process-wide: two calls must never overlap, whatever thread makes them.
// It is recursive, so a caller may hold it around a call to make several steps one (set the number
// defaults, then call), or to read quantizers no call is using at that moment.
KOV_HOST_API std::recursive_mutex& callLock();

// What Plugin::call publishes for the duration of one call, under callLock(): the stop request it
// answers to and its thread setting. Internal to the host (not exported).
class CallScope {
public:
    explicit CallScope(const CallOptions& options);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

}  // namespace kov
