// Threads of this process, for tests that a call leaves none behind.
#pragma once

#include <dirent.h>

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

}  // namespace testing_support
