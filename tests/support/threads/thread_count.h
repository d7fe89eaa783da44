// How many threads this process has right now, as the kernel counts them.
#pragma once

#include <dirent.h>

#include <string>
#include <thread>

#include "tests/support/wait/poll_until.h"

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

// Once the process is back to `count` threads: a thread's entry can stay a moment after its join
// has returned, longer on a busy machine.
inline ::testing::AssertionResult ThreadCountReturnsTo(int count) {
    return pollUntil([count] { return ThreadCount() == count; }, kPollLimit,
                     "the thread count back to " + std::to_string(count));
}

}  // namespace trevanik::testing
