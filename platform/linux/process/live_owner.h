// Whether a process number that a run wrote down (in a lock file, in a folder's name) still stands
// for a run that could own what it named. Numbers come again: in a PID namespace made anew (a
// container started again with its temporary folder kept) the same small numbers come at once, as
// threads of the new first process or as processes started later.
#pragma once

#include <sys/types.h>

#include <ctime>

namespace platform::process {

// Whether `pid` is a live process that could have made what was made (or last changed) at
// `madeAt`, a time of the wall clock as a file's: a process rather than a thread of one (of this
// process or another), started no later than then. When the system cannot tell which (no /proc of
// this process's PID namespace, a process it does not show), a number in use could have.
bool isLiveOwner(pid_t pid, const timespec& madeAt);

}  // namespace platform::process
