// Small pieces for starting child processes with posix_spawn (the tests' launcher) and for
// waiting for any child's end (waitPidfd, which the program's own Process uses too).
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace platform::process {

// The attributes and file actions of one posix_spawn call, freed however the caller leaves.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child starts in a process group of its own (a session of its own with `newSession`), with
// no signal blocked and every disposition at its default, whatever the caller blocked or ignored.
inline void setOwnGroupAndDefaultSignals(posix_spawnattr_t* attr, bool newSession = false) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(attr, &all);
    posix_spawnattr_setpgroup(attr, 0);
    posix_spawnattr_setflags(attr, (newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                       POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Waits up to `limit` for a process descriptor (pidfd_open) to report its process's end; true
// once it has ended. Does not collect the process.
inline bool waitPidfd(int pidfd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

}  // namespace platform::process
