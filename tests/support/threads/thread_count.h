// How many threads this process has right now, as the kernel counts them.
#pragma once

#include <dirent.h>

#include <thread>

namespace trevanik::testing {

inline int ThreadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// The count to come back to: taken after one thread has come and gone, since a runtime may start
// a helper thread of its own at the first thread made (ThreadSanitizer does).
inline int BaseThreadCount() {
    std::thread([] {}).join();
    return ThreadCount();
}

}  // namespace trevanik::testing
