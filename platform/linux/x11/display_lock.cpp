#include "platform/linux/x11/display_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "base/os_error.h"
#include "platform/linux/process/live_owner.h"

namespace platform::x11 {

namespace {

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The process number as X servers write and read it.
std::string lockText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// The process a lock names, or 0 when it names none.
pid_t lockOwner(int fd) {
    char text[16] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    long pid = 0;
    return std::sscanf(text, "%ld", &pid) == 1 && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Whether an X server listens on the display's abstract socket (one that made no socket file).
bool abstractSocketListens(int number) {
    std::ifstream table("/proc/net/unix");
    const std::string name = " @/tmp/.X11-unix/X" + std::to_string(number);
    for (std::string line; std::getline(table, line);) {
        if (line.ends_with(name)) return true;
    }
    return false;
}

// Whether the lock open as `fd`, which names `owner`, is of a run that has ended. A lock names
// its process by number only, which is what X servers read, and the number alone cannot tell:
// numbers come again, and a container started again with /tmp kept finds its earlier run's locks
// naming the numbers of its own first process, of that process's threads and of processes it
// starts. A number is taken for the lock's owner only while it is a process (no thread) that
// started before the lock was written. A lock that names this process's own number is an earlier
// run's or a live one of this process, which holds its file locked while it lasts (the caller
// tries that). A lock whose number is no owner has ended when it is this user's; another user's
// has ended only when its number is not in use at all, as X servers judge. A lock whose display's
// socket listens has not ended, whatever it names: its process may live in another PID namespace,
// where its number means nothing here.
bool lockEnded(int fd, pid_t owner, int number) {
    struct stat status {};
    if (owner == 0 || abstractSocketListens(number) || ::fstat(fd, &status) != 0) return false;
    const bool ours = status.st_uid == ::geteuid();
    if (owner == ::getpid()) return ours;
    if (platform::process::isLiveOwner(owner, status.st_mtim)) return false;
    return ours || (::kill(owner, 0) != 0 && errno == ESRCH);
}

// Whether `path` names the file that `held` describes.
bool names(const std::string& path, const struct stat& held) {
    struct stat named {};
    return ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

// Takes a lock aside whose run has ended (killed outright), as X servers do with such a lock:
// held locked while it is judged, so that of two that find it only one takes it, and moved
// under a name of this process's first; put back should it have been replaced by a live one
// meanwhile. True when it is gone.
bool removeStaleLock(const std::string& lock, int number) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat held {};
    // Still the file of that name once held: another may have taken it over meanwhile.
    const bool stale = lockEnded(fd, lockOwner(fd), number) &&
                       ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
                       names(lock, held);
    const std::string aside = lock + ".stale-" + std::to_string(::getpid());
    const bool moved = stale && ::rename(lock.c_str(), aside.c_str()) == 0;
    const bool taken = moved && names(aside, held);
    if (moved && !taken) static_cast<void>(::link(aside.c_str(), lock.c_str()));
    if (moved) ::unlink(aside.c_str());
    ::close(fd);
    return taken;
}

}  // namespace

trevanik::Result<DisplayLock> DisplayLock::claim(int first, int count, const std::string& folder) {
    // Written whole under a name of its own, then linked to the lock's name, which fails where a
    // lock exists: nobody ever reads a lock half written, and no live lock is taken over.
    std::string partial = folder + "/.parvolet-display-lock-XXXXXX";
    const int fd = ::mkostemp(partial.data(), O_CLOEXEC);
    if (fd < 0) return trevanik::osError("X display: make a lock file in " + folder);
    const std::string text = lockText(::getpid());
    // Locked while it lasts: what tells a live lock of ours from an earlier run's that names the
    // same process number.
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fchmod(fd, 0444) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!written) {
        const trevanik::Error writeError = trevanik::osError("X display: write " + partial);
        ::close(fd);
        ::unlink(partial.c_str());
        return writeError;
    }
    for (int number = first; number < first + count; ++number) {
        // A socket file without a lock: a server that keeps no lock, or one that has died.
        if (exists(folder + "/.X11-unix/X" + std::to_string(number))) continue;
        const std::string lock = folder + "/.X" + std::to_string(number) + "-lock";
        const bool locked = ::link(partial.c_str(), lock.c_str()) == 0;
        if (!locked && errno != EEXIST) {
            const trevanik::Error error = trevanik::osError("X display: lock " + lock);
            ::close(fd);
            ::unlink(partial.c_str());
            return error;
        }
        if (locked ||
            (removeStaleLock(lock, number) && ::link(partial.c_str(), lock.c_str()) == 0)) {
            ::unlink(partial.c_str());
            return DisplayLock(number, lock, fd);
        }
    }
    ::close(fd);
    ::unlink(partial.c_str());
    return trevanik::Error("X display: no display number from :" + std::to_string(first) +
                           " to :" + std::to_string(first + count - 1) + " is free");
}

DisplayLock::DisplayLock(DisplayLock&& other) noexcept
    : displayNumber(other.displayNumber),
      lockPath(std::exchange(other.lockPath, {})),
      lockFd(std::exchange(other.lockFd, -1)) {}

DisplayLock& DisplayLock::operator=(DisplayLock&& other) noexcept {
    std::swap(displayNumber, other.displayNumber);
    std::swap(lockPath, other.lockPath);
    std::swap(lockFd, other.lockFd);
    return *this;
}

DisplayLock::~DisplayLock() {
    if (!lockPath.empty()) ::unlink(lockPath.c_str());
    if (lockFd >= 0) ::close(lockFd);
}

}  // namespace platform::x11
