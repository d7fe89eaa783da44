#include "platform/linux/x11/display_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/os_error.h"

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
pid_t lockOwner(const std::string& path) {
    char text[16] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    long pid = 0;
    return std::sscanf(text, "%ld", &pid) == 1 && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Takes a lock aside whose process has died (a run killed outright), as X servers do with such a
// lock: moved under a name of this process's first, so that of two that find it only one takes
// it; put back should it have been replaced by a live one meanwhile. True when it is gone.
bool removeStaleLock(const std::string& lock) {
    const pid_t owner = lockOwner(lock);
    if (owner == 0 || ::kill(owner, 0) == 0 || errno != ESRCH) return false;
    const std::string aside = lock + ".stale-" + std::to_string(::getpid());
    if (::rename(lock.c_str(), aside.c_str()) != 0) return false;
    const bool stale = lockOwner(aside) == owner;
    if (!stale) static_cast<void>(::link(aside.c_str(), lock.c_str()));
    ::unlink(aside.c_str());
    return stale;
}

}  // namespace

trevanik::Result<DisplayLock> DisplayLock::claim(int first, int count, const std::string& folder) {
    // Written whole under a name of its own, then linked to the lock's name, which fails where a
    // lock exists: nobody ever reads a lock half written, and no live lock is taken over.
    std::string partial = folder + "/.parvolet-display-lock-XXXXXX";
    const int fd = ::mkstemp(partial.data());
    if (fd < 0) return trevanik::osError("X display: make a lock file in " + folder);
    const std::string text = lockText(::getpid());
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fchmod(fd, 0444) == 0;
    const trevanik::Error writeError = trevanik::osError("X display: write " + partial);
    ::close(fd);
    if (!written) {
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
            ::unlink(partial.c_str());
            return error;
        }
        if (locked || (removeStaleLock(lock) && ::link(partial.c_str(), lock.c_str()) == 0)) {
            ::unlink(partial.c_str());
            return DisplayLock(number, lock);
        }
    }
    ::unlink(partial.c_str());
    return trevanik::Error("X display: no display number from :" + std::to_string(first) +
                           " to :" + std::to_string(first + count - 1) + " is free");
}

DisplayLock::DisplayLock(DisplayLock&& other) noexcept
    : displayNumber(other.displayNumber), lockPath(std::exchange(other.lockPath, {})) {}

DisplayLock& DisplayLock::operator=(DisplayLock&& other) noexcept {
    std::swap(displayNumber, other.displayNumber);
    std::swap(lockPath, other.lockPath);
    return *this;
}

DisplayLock::~DisplayLock() {
    if (!lockPath.empty()) ::unlink(lockPath.c_str());
}

}  // namespace platform::x11
