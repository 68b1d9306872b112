// Where the command finds the plug-in it runs.
#pragma once

#include <string>
#include <vector>

namespace brovatil::cli {

// The plug-in to load: `option` (from --plugin) when not empty, else the environment variable
// BROVATIL_PLUGIN when set and not empty, else the first existing file of pluginCandidates().
// Raises std::runtime_error listing the places searched when none exists.
std::string locatePlugin(const std::string& option);

// The places searched when neither --plugin nor BROVATIL_PLUGIN names one: beside the executable
// in the build tree (../lib/brovatil.so) and in an install tree (../LIBDIR/brovatil/brovatil.so),
// then the install path fixed when the command was built.
std::vector<std::string> pluginCandidates();

}  // namespace brovatil::cli
