// Where the command finds the plug-in it runs.
#include "cli/plugin_locator.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#ifndef BROVATIL_INSTALL_LIBDIR
// Used only when the build defines no library directory. With this value the third path built in
// pluginCandidates() equals the second, so it is not listed twice.
#define BROVATIL_INSTALL_LIBDIR "lib"
#endif
#ifndef BROVATIL_DEFAULT_PLUGIN
#define BROVATIL_DEFAULT_PLUGIN "/usr/local/lib/brovatil/brovatil.so"
#endif

namespace brovatil::cli {

std::vector<std::string> pluginCandidates() {
    namespace fs = std::filesystem;
    std::vector<std::string> candidates;
    std::error_code error;
    // The overload taking an error code does not throw on a failed read: the list then holds only
    // BROVATIL_DEFAULT_PLUGIN. An executable /opt/b/bin/tool gives the prefix /opt/b.
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path prefix = executable.parent_path().parent_path();
        candidates.push_back((prefix / "lib" / "brovatil.so").string());
        candidates.push_back((prefix / "lib" / "brovatil" / "brovatil.so").string());
        const fs::path installed = prefix / BROVATIL_INSTALL_LIBDIR / "brovatil" / "brovatil.so";
        if (installed.string() != candidates.back()) candidates.push_back(installed.string());
    }
    candidates.emplace_back(BROVATIL_DEFAULT_PLUGIN);
    return candidates;
}

std::string locatePlugin(const std::string& option) {
    // Returned without a look at the disk, as is the environment's value below: a mistyped path
    // does not fall back to the search.
    if (!option.empty()) return option;
    if (const char* fromEnvironment = std::getenv("BROVATIL_PLUGIN"); fromEnvironment && *fromEnvironment) {
        return fromEnvironment;
    }
    std::string searched;
    for (const std::string& candidate : pluginCandidates()) {
        std::error_code error;
        // A candidate whose status cannot be read counts as absent, and the search goes on.
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
        searched += searched.empty() ? candidate : ", " + candidate;
    }
    throw std::runtime_error("no plug-in found (looked for " + searched +
                             "); name one with --plugin PATH or the environment variable BROVATIL_PLUGIN");
}

}  // namespace brovatil::cli
