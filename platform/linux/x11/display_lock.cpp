#include "platform/linux/x11/display_lock.h"

#include <fcntl.h>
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

}  // namespace

trevanik::Result<DisplayLock> DisplayLock::claim(int first, int count, const std::string& folder) {
    // Written whole under a name of its own, then linked to the lock's name, which fails where a
    // lock exists: nobody ever reads a lock half written, and no lock is taken over. (A lock
    // whose process has died is left to the X servers, which take it over themselves.)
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
        if (::link(partial.c_str(), lock.c_str()) == 0) {
            ::unlink(partial.c_str());
            return DisplayLock(number, lock);
        }
        if (errno != EEXIST) {
            const trevanik::Error error = trevanik::osError("X display: lock " + lock);
            ::unlink(partial.c_str());
            return error;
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
