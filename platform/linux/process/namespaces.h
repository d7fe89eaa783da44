// Namespaces of a process's own, for what its children share among themselves and nobody else.
#pragma once

#include "base/result.h"

namespace platform::process {

// Gives a process without privilege, which must still have one thread only, a user namespace of
// its own that maps its own user and group to themselves: in it, the process may make the
// namespaces below without privilege. A privileged process (root) stays where it is, whose
// privileges a user namespace would fence in.
trevanik::Status enterOwnUserNamespace();

// Moves the calling thread, and the children it starts from then on, into a System V IPC
// namespace of their own: no process outside it sees the shared memory segments, semaphores and
// message queues made in it. Needs privilege, or enterOwnUserNamespace first.
trevanik::Status enterOwnIpcNamespace();

}  // namespace platform::process
