// The thread setting of a call: explicit counts, the environment variable, and what is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/call_control.hpp"

namespace {

// Drops the resolved count and hands back the text of a HostError. An exception of another type is
// not caught here, so it fails the calling test.
std::string errorOf(int32_t requested) {
    try {
        kov::resolveThreads(requested);
    } catch (const kov::HostError& error) {
        return error.what();
    }
    return "";
}

class ThreadsVariable : public ::testing::Test {
protected:
    // The environment belongs to the whole process, and gtest runs this even after a failed
    // assertion, so a value set by one test does not reach the next.
    void TearDown() override { unsetenv("BROVATIL_THREADS"); }
};

TEST_F(ThreadsVariable, ExplicitCountsWinAndTheVariableOrEveryCoreIsTheDefault) {
    const int32_t cores = kov::availableCores();
    ASSERT_GE(cores, 1);
    const struct {
        const char* variable;  // null: unset
        int32_t requested;
        int32_t expected;
    } cases[] = {{nullptr, 0, cores}, {nullptr, 5, 5}, {"3", 0, 3}, {"3", 1, 1}, {"0", 0, cores}, {"", 0, cores}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable ? c.variable : "unset") + " / " + std::to_string(c.requested));
        // setenv can't take null, so a null row unsets the variable, which also discards one
        // inherited from the shell. The final 1 overwrites the previous row's value.
        if (c.variable) setenv("BROVATIL_THREADS", c.variable, 1); else unsetenv("BROVATIL_THREADS");
        EXPECT_EQ(kov::resolveThreads(c.requested), c.expected);
    }
}

TEST_F(ThreadsVariable, BadCountsAreRefusedSayingWhatIsAllowed) {
    const std::string allowed = "a whole number from 1 to 1024, or 0 for every core.";
    EXPECT_EQ(errorOf(-1), "threads: -1 is not a thread count; expected " + allowed);
    EXPECT_EQ(errorOf(1025), "threads: 1025 is not a thread count; expected " + allowed);
    // A requested 0 leaves the decision to the variable. "4 " is refused for its trailing space
    // alone.
    for (const char* text : {"many", "-2", "1025", "4 "}) {
        setenv("BROVATIL_THREADS", text, 1);
        EXPECT_EQ(errorOf(0), std::string("BROVATIL_THREADS=") + text + " is not a thread count; expected " + allowed);
    }
}

}  // namespace
