// The exceptions our host raises.
#pragma once

#include <stdexcept>
#include <string>

#include "host/export.hpp"

namespace kov {

// An error raised through kovErrMsgTxt, or by the host itself; what() is the text exactly.
class KOV_HOST_API HostError : public std::runtime_error {
public:
    explicit HostError(const std::string& text);
    ~HostError() override;
};

// An overflow in a quantizer whose overflow mode is `error`: a HostError that front ends can tell
// from the others (Python raises it as a ValueError too).
class KOV_HOST_API QuantizerOverflow : public HostError {
public:
    explicit QuantizerOverflow(const std::string& text);
    ~QuantizerOverflow() override;
};

// A call that ran out of memory: the HostError "Out of memory.".
class KOV_HOST_API OutOfMemory : public HostError {
public:
    OutOfMemory();
    ~OutOfMemory() override;
};

// A plug-in that cannot be opened, or that lacks its entry point.
class KOV_HOST_API LoadError : public std::runtime_error {
public:
    explicit LoadError(const std::string& text);
    ~LoadError() override;
};

// Raises a HostError with `text`.
[[noreturn]] KOV_HOST_API void raiseHostError(const std::string& text);

}  // namespace kov
