// How many threads this process has right now, as the kernel counts them.
#pragma once

#include <dirent.h>

namespace trevanik::testing {

inline int ThreadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

}  // namespace trevanik::testing
