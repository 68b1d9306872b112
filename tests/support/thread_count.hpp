// Threads of this process, for tests that a call leaves none behind.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace testing_support {

// Entries of /proc/self/task; -1 where it cannot be read.
inline int threadCount() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
    return count;
}

// The thread count once joined threads have left /proc too (a joined thread's entry may stay a
// moment after join returns): the count when it reaches `expected`, or after two seconds.
inline int threadCountSettlingAt(int expected) {
    for (int wait = 0; wait < 200 && threadCount() != expected; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return threadCount();
}

}  // namespace testing_support
