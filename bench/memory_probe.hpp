// Peak memory of one brovatil call, measured in a fresh process so that no earlier allocation of
// the benchmarks hides or inflates it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bench/workload.hpp"

namespace bench {

struct MemoryUse {
    int64_t growthBytes = 0;  // peak resident size during the call minus the size before it
    int64_t inputBytes = 0;   // double data of numerator, X and ZI
    int64_t outputBytes = 0;  // double data of the outputs the call returned
};

inline constexpr const char* memoryProbeFlag = "--kov_memory_probe";

// Runs this executable again with memoryProbeFlag for one call; empty (with a message on stderr)
// when the child fails.
std::optional<MemoryUse> measureCallMemory(Kind kind, int32_t L, int32_t M, int32_t nOutputs,
                                           const std::string& format);

// The child's side: argv = {exe, memoryProbeFlag, "RRR"|"CC", L, M, nOutputs, format}. Prints
// "growth inputs outputs" in bytes; returns the exit status.
int runMemoryProbe(int argc, char** argv);

}  // namespace bench
