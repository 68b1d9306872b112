// Loading a plug-in and calling its entry point.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/export.hpp"
#include "host/plugin_entry.hpp"
#include "runtime/array.hpp"
#include "runtime/call_control.hpp"

namespace kov {

class KOV_HOST_API Plugin {
public:
    // Opens the shared library at `path` and finds its entry point. Throws LoadError quoting the
    // path and the loader's reason when either fails.
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    Plugin(Plugin&& other) noexcept;
    Plugin& operator=(Plugin&& other) noexcept;

    // Calls the entry point with room for three outputs and returns the three slots, null where the
    // plug-in stored nothing. On a host error the outputs the call had
    // stored, and any array it created, are released and the HostError is rethrown; a
    // std::bad_alloc becomes the HostError "Out of memory." (an OutOfMemory). A call asked to stop
    // through options.stop ends with Interrupted, the same way.
    //
    // Calls are serialised on callLock(): one made while another runs, from any thread and
    // through any Plugin, waits for it. options.threads are the threads this call may filter on;
    // its results never depend on them.
    std::vector<Array> call(int32_t nOutputs, std::span<const HostArray* const> inputs,
                            const CallOptions& options = {}) const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    KovFunction entry_ = nullptr;
};

}  // namespace kov
