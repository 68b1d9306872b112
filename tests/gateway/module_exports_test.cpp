// The module exports its entry point and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// In nm's posix format the name is the text before the first space. If the pipe can't be opened
// the list stays empty, which fails the comparison below instead of passing unnoticed.
std::vector<std::string> definedDynamicSymbols(const std::string& path) {
    const std::string command = "nm -D --defined-only --format=posix '" + path + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> names;
    if (!pipe) return names;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string text(line);
        names.push_back(text.substr(0, text.find(' ')));
    }
    return names;
}

TEST(ModuleExports, OnlyTheEntryPoint) {
    // Comparing whole lists catches both an extra export and a missing entry point.
    EXPECT_EQ(definedDynamicSymbols(KOV_PLUGIN_PATH), std::vector<std::string>{"kovFunction"});
}

}  // namespace
