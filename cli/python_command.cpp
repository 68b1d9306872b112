// Handing the sweep, the report and the demo's guided part to the Python package.
#include "cli/python_command.hpp"

#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#ifndef BROVATIL_PYTHON_DEFAULT
#define BROVATIL_PYTHON_DEFAULT "/usr/bin/python3"
#endif
#ifndef BROVATIL_PYTHON_SITEDIR
#define BROVATIL_PYTHON_SITEDIR ""
#endif

extern char** environ;

namespace brovatil::cli {

namespace {

// Where the package lies relative to the command: the build tree's <build>/python, or an install
// tree's site directory under the same prefix.
std::string packageDirectory() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    // An empty result means that no package was found beside the command; execPythonCommand() then
    // leaves PYTHONPATH as it is.
    if (error) return {};
    const fs::path prefix = executable.parent_path().parent_path();
    for (const fs::path& candidate : {prefix / "python", prefix / BROVATIL_PYTHON_SITEDIR}) {
        // Looking for __init__.py rather than the directory alone keeps a bare or half-made
        // python/ from hiding the second candidate.
        if (fs::is_regular_file(candidate / "brovatil" / "__init__.py", error)) return candidate.string();
    }
    return {};
}

}  // namespace

std::string pythonInterpreter() {
    const char* chosen = std::getenv("BROVATIL_PYTHON");
    if (chosen == nullptr || *chosen == '\0') return BROVATIL_PYTHON_DEFAULT;
    // execve() does not search PATH, so a bare name would be taken relative to the current
    // directory. "python3" is refused here, "./python3" passes.
    if (std::strchr(chosen, '/') == nullptr) {
        throw std::runtime_error(std::string("BROVATIL_PYTHON=") + chosen +
                                 ": expected the path of a Python interpreter, e.g. /usr/bin/python3");
    }
    return chosen;
}

void execPythonCommand(const std::vector<std::string>& arguments, const std::string& plugin) {
    const std::string interpreter = pythonInterpreter();
    const std::string package = packageDirectory();
    if (!package.empty()) {
        const char* previous = std::getenv("PYTHONPATH");
        // The user's own entries stay, behind the package. An empty old value is not joined, which
        // would leave a trailing colon and so an empty entry.
        const std::string path = previous && *previous ? package + ":" + previous : package;
        setenv("PYTHONPATH", path.c_str(), 1);
    }
    const char* pluginFromEnvironment = std::getenv("BROVATIL_PLUGIN");
    // A value the user set wins over `plugin`; a variable set to nothing counts as unset, as in
    // locatePlugin().
    if ((pluginFromEnvironment == nullptr || *pluginFromEnvironment == '\0') && !plugin.empty()) {
        setenv("BROVATIL_PLUGIN", plugin.c_str(), 1);
    }
    std::vector<std::string> words = {interpreter, "-m", "brovatil"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv holds pointers into the strings of `words`, so `words` must be complete before this
    // loop and stay unchanged until execve().
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // A successful execve() discards the stdio buffers with the rest of the process image, so both
    // streams are flushed before it.
    std::fflush(stderr);
    // ferror() also catches a write that failed earlier, when this fflush() may succeed and set no
    // errno. Clearing errno first keeps a stale cause out of the message.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int cause = errno;
        // Reported once, here: what could not be written is dropped, so the final check finds nothing.
        __fpurge(stdout);
        std::clearerr(stdout);
        throw std::runtime_error(std::string("cannot write to standard output") +
                                 (cause != 0 ? std::string(": ") + std::strerror(cause) : std::string()));
    }
    // Passes `environ` so that the setenv() calls above reach the interpreter. execve() returns
    // only on failure, hence the throw with no test.
    execve(interpreter.c_str(), argv.data(), environ);
    throw std::runtime_error("cannot run the Python interpreter " + interpreter + ": " + std::strerror(errno) +
                             " (set BROVATIL_PYTHON to an interpreter that has the brovatil package, NumPy, SciPy "
                             "and matplotlib)");
}

}  // namespace brovatil::cli
