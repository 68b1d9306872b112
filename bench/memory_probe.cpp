// Peak resident size around one call: /proc/self/clear_refs resets the high-water mark to the
// current resident size, so VmHWM after the call is the call's own peak.
#include "bench/memory_probe.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Measures how far one plugin call raises resident memory by making that call in a child process
// running the same executable. measureCallMemory starts the child with a pipe as its stdout; there
// runMemoryProbe checks the arguments and passes them to probe. That builds the inputs, takes a
// baseline, resets the peak, makes the call and prints three numbers, which the parent parses into
// a MemoryUse. Both sides must agree on the order of the arguments and of the printed numbers.
extern char** environ;

namespace bench {

namespace {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); -1 when missing.
int64_t statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The colon keeps a field from matching a longer name that starts with the same letters.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        // stoll skips the blanks before the number and stops at the unit, so "VmRSS: 2048 kB"
        // gives 2048 * 1024 = 2097152.
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
    }
    return -1;
}

bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The text may sit in the stream's buffer until here; flushing first lets the state tested
    // below reflect a refused write.
    clear.flush();
    return static_cast<bool>(clear);
}

bool parseInt(const char* text, int32_t low, int32_t high, int32_t& value) {
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    // Rejects text without digits and trailing characters such as "12x". strtol saturates on
    // overflow, which the range test then catches; value is left untouched on failure.
    if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
    value = static_cast<int32_t>(parsed);
    return true;
}

int probe(Kind kind, int32_t L, int32_t M, int32_t nOutputs, const char* format) {
    const kov::Plugin& plugin = brovatilModule();
    // Everything made before the measurement stays alive across it: memory freed here could be
    // reused by the call and hide part of its peak.
    const Signals signals = makeSignals(kind, L, M);
    const QuantizerSet quantizers = formatQuantizers(format);
    const CallInputs inputs(signals, quantizers);
    // Read after the inputs exist, so their resident pages belong to the baseline and not to the
    // growth.
    const int64_t before = statusBytes("VmRSS");
    if (before < 0 || !resetPeak()) {
        std::fprintf(stderr, "memory probe: /proc/self/status or /proc/self/clear_refs unusable\n");
        return 1;
    }
    const std::vector<kov::Array> result = plugin.call(nOutputs, inputs.inputs());
    const int64_t peak = statusBytes("VmHWM");
    int64_t outputBytes = 0;
    for (const kov::Array& output : result) {
        if (!output) continue;
        // Counts 8 bytes per real element and 16 per complex one: 1000 complex elements give
        // 16000.
        outputBytes += static_cast<int64_t>(ulaGetNumberOfElements(output.get())) *
                       (ulaHasImaginaryData(output.get()) ? 16 : 8);
    }
    std::printf("%lld %lld %lld\n", static_cast<long long>(peak - before),
                static_cast<long long>(inputs.dataBytes()), static_cast<long long>(outputBytes));
    return 0;
}

}  // namespace

int runMemoryProbe(int argc, char** argv) {
    int32_t L = 0, M = 0, nOutputs = 0;
    // The argc test comes first because the later operands index argv up to 5.
    const bool valid = argc == 7 && (std::strcmp(argv[2], "RRR") == 0 || std::strcmp(argv[2], "CC") == 0) &&
                       parseInt(argv[3], 1, 1 << 20, L) && parseInt(argv[4], 0, 1 << 30, M) &&
                       parseInt(argv[5], 2, 3, nOutputs);
    if (!valid) {
        std::fprintf(stderr, "usage: %s %s RRR|CC L M 2|3 FORMAT (L >= 1, M >= 0)\n", argv[0],
                     memoryProbeFlag);
        return 2;
    }
    const Kind kind = std::strcmp(argv[2], "CC") == 0 ? Kind::complex : Kind::real;
    try {
        return probe(kind, L, M, nOutputs, argv[6]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "memory probe: %s\n", error.what());
        return 1;
    }
}

std::optional<MemoryUse> measureCallMemory(Kind kind, int32_t L, int32_t M, int32_t nOutputs,
                                           const std::string& format) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return std::nullopt;
    const std::string args[] = {"/proc/self/exe", memoryProbeFlag, kind == Kind::real ? "RRR" : "CC",
                                std::to_string(L), std::to_string(M), std::to_string(nOutputs), format};
    std::vector<char*> argv;
    // These pointers refer into args, which therefore has to stay alive and unchanged until the
    // spawn.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or the read loop below would wait forever for end of
    // file.
    close(pipeEnds[1]);
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    // Drains the pipe before waitpid, so the child cannot block on a full pipe while the parent
    // waits for it.
    while (spawned == 0 && (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(pipeEnds[0]);
    if (spawned != 0) {
        // posix_spawn returns the error number itself, so the message is built from spawned and
        // not from errno.
        std::fprintf(stderr, "memory probe: could not start a child: %s\n", std::strerror(spawned));
        return std::nullopt;
    }
    int status = 0;
    waitpid(child, &status, 0);
    MemoryUse use;
    std::istringstream fields(text);
    // A child ended by a signal has no exit status, hence WIFEXITED first. Output with fewer than
    // three numbers also counts as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !(fields >> use.growthBytes >> use.inputBytes >> use.outputBytes)) {
        std::fprintf(stderr, "memory probe failed for %s L=%d M=%d outputs=%d\n", format.c_str(), L, M,
                     nOutputs);
        return std::nullopt;
    }
    return use;
}

}  // namespace bench
