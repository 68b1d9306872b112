// What the host tells a running call besides its inputs: whether it is asked to stop early, and how
// many threads it may use.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/export.hpp"

// Set while the running call is asked to stop (Ctrl-C in a front end, or a caller's request).
// Only the host writes it.
KOV_HOST_API extern std::atomic<bool> kovStopRequested;

// Ends the running call because it was asked to stop, with the host's interruption error. Like
// kovErrMsgTxt it does not return.
[[noreturn]] KOV_HOST_API void kovRaiseStop();

// The plug-in's check for a stop request, made between blocks of samples: one relaxed load.
inline void kovPollStop() {
    if (kovStopRequested.load(std::memory_order_relaxed)) [[unlikely]] kovRaiseStop();
}

// How many threads the running call may use for `work` tap operations (samples times the taps of
// each): the call's thread setting, but no more than give each thread enough work to repay its
// start, so 1 for small calls. Always at least 1; safe to ask from any thread while the call runs.
KOV_HOST_API int32_t kovThreadsFor(int64_t work);
