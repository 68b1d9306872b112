// The loader: opens a plug-in, finds its entry point and calls it, owning every array the call
// creates until it is handed to the caller or freed.
#include "runtime/plugin.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "runtime/error.hpp"
#include "runtime/large_blocks.hpp"

namespace kov {

namespace {

// Room the host always passes for outputs, whatever nOutputs says.
constexpr size_t outputSlots = 3;

// Inputs copied on the stack; a longer list goes to the heap.
constexpr size_t inlineInputs = 16;

std::string loaderReason() {
    const char* reason = dlerror();
    return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

Plugin::Plugin(const std::string& path) : path_(path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw LoadError("Cannot load plug-in \"" + path + "\": " + loaderReason());
    }
    dlerror();  // a null symbol address is an error only when dlerror reports one
    void* symbol = dlsym(handle_, kovEntryPointName);
    if (symbol == nullptr) {
        const std::string reason = loaderReason();
        dlclose(handle_);
        throw LoadError("Plug-in \"" + path + "\" has no entry point \"" + kovEntryPointName +
                        "\": " + reason);
    }
    entry_ = reinterpret_cast<KovFunction>(symbol);
}

Plugin::~Plugin() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

Plugin::Plugin(Plugin&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)) {}

Plugin& Plugin::operator=(Plugin&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
    }
    return *this;
}

std::vector<Array> Plugin::call(int32_t nOutputs, std::span<const HostArray* const> inputs,
                                const CallOptions& options) const {
    const std::lock_guard<std::recursive_mutex> serialised(callLock());
    if (entry_ == nullptr) {
        raiseHostError("The plug-in was moved away; load it again before calling it.");
    }
    // The entry point may write to its input list, so it gets a copy.
    std::array<const HostArray*, inlineInputs> inlineList{};
    std::vector<const HostArray*> heapList;
    const HostArray** inputList = inlineList.data();
    if (inputs.size() > inlineInputs) {
        heapList.assign(inputs.begin(), inputs.end());
        inputList = heapList.data();
    } else {
        std::copy(inputs.begin(), inputs.end(), inlineList.begin());
    }
    std::vector<Array> results(outputSlots);
    std::array<HostArray*, outputSlots> outputs{};

    const CallScope scope(options);
    const KeptBlocksFreedWhenShort keptBlocksFirst;
    CallArrays created;
    try {
        entry_(nOutputs, outputs.data(), static_cast<int32_t>(inputs.size()), inputList);
    } catch (const std::bad_alloc&) {
        created.releaseAll();  // first, so the error itself finds memory
        emptyBlockCache();     // a call out of memory leaves no released block kept either
        throw OutOfMemory();
    }
    // Any other exception leaves through `created`, which frees every array of the call.

    // Only arrays this call created can become the caller's; anything else (an input, or an array
    // stored in two slots) is not ours to free, and adopting it would free it twice.
    for (size_t slot = 0; slot < outputSlots; ++slot) {
        if (outputs[slot] == nullptr) {
            continue;
        }
        for (size_t earlier = 0; earlier < slot; ++earlier) {
            if (outputs[earlier] == outputs[slot]) {
                raiseHostError("The plug-in stored one array in outputs " + std::to_string(earlier) +
                               " and " + std::to_string(slot) + "; each output must be a new array.");
            }
        }
        if (!created.holds(outputs[slot])) {
            raiseHostError("The plug-in stored in output " + std::to_string(slot) +
                           " an array it did not create during the call; outputs must be new arrays.");
        }
    }
    for (size_t slot = 0; slot < outputSlots; ++slot) {
        if (outputs[slot] != nullptr) {
            results[slot] = created.adopt(outputs[slot]);
        }
    }
    return results;
}

}  // namespace kov
