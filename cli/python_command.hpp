// The subcommands that the Python package carries out (sweep, report, the demo's guided part): the
// command hands them to the package's own command line, `python3 -m brovatil ...`.
#pragma once

#include <string>
#include <vector>

namespace brovatil::cli {

// The interpreter to run: $BROVATIL_PYTHON when set and not empty (a path, never a name to search
// for), else the one the package was built for.
std::string pythonInterpreter();

// Replaces this process with `INTERPRETER -m brovatil ARGUMENTS...`, the arguments passed as they
// are (no shell). The package beside the command (the build tree's python/, or an install tree's
// site directory) goes first on PYTHONPATH, and unless BROVATIL_PLUGIN is set, `plugin` (when not
// empty) becomes it, so that the package runs the command's own plug-in. What the command printed
// is flushed first. Returns only by raising std::runtime_error: standard output could not be
// written, or the interpreter cannot be started.
[[noreturn]] void execPythonCommand(const std::vector<std::string>& arguments, const std::string& plugin);

}  // namespace brovatil::cli
