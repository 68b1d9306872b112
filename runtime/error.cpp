// The host's exceptions and its error call. The destructors are the key functions, so the type
// information lives in libkovhost.so and a HostError thrown inside a plug-in is caught by type here.
#include "runtime/error.hpp"

#include "host/array.hpp"

namespace kov {

HostError::HostError(const std::string& text) : std::runtime_error(text) {}
HostError::~HostError() = default;

QuantizerOverflow::QuantizerOverflow(const std::string& text) : HostError(text) {}
QuantizerOverflow::~QuantizerOverflow() = default;

OutOfMemory::OutOfMemory() : HostError("Out of memory.") {}
OutOfMemory::~OutOfMemory() = default;

LoadError::LoadError(const std::string& text) : std::runtime_error(text) {}
LoadError::~LoadError() = default;

void raiseHostError(const std::string& text) { throw HostError(text); }

}  // namespace kov

void kovErrMsgTxt(const char* text) { throw kov::HostError(text != nullptr ? text : ""); }
