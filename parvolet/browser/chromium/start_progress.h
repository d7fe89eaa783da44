// Whether a browser that has not answered yet is getting on with its work. On a loaded core a
// browser's start takes long, but its processes use CPU meanwhile; one that waits for something
// that never comes uses next to none. Its processes are its process group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace parvolet::browser::chromium {

// CPU time (user and system, in clock ticks) of every process in the group `group`, and how
// many there are.
struct GroupUse {
    int64_t ticks = 0;
    int processes = 0;
};
GroupUse groupUse(pid_t group);

// What the process `pid` waits in now, as the kernel tells it: its state and the kernel
// function it sleeps in ("sleeping in do_epoll_wait"), or empty when it cannot be read.
std::string waitingIn(pid_t pid);

class StartProgress {
  public:
    explicit StartProgress(pid_t group) : group(group) {}

    // From now on, the CPU the group uses counts.
    void look();
    // Looks again when the last look is older than `age`: a wait measures what the group did
    // while it waited, not long before.
    void lookIfOlderThan(std::chrono::milliseconds age);
    // Whether the group has used at least `share` of one core since the last look (and looks
    // again); `used` gets the CPU seconds it used in the `seconds` since.
    bool workedSinceLook(double share, double& used, double& seconds);

  private:
    pid_t group;
    int64_t ticksAtLook = 0;
    std::chrono::steady_clock::time_point lookedAt{};
};

}  // namespace parvolet::browser::chromium
