#include "platform/linux/filelock/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/os_error.h"

namespace platform::filelock {

using trevanik::Error;
using trevanik::osError;

namespace {

// The process number a holder wrote into the file; 0 when there is none to read.
pid_t writtenHolder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    long pid = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < 99'999'999; ++i) {
        pid = pid * 10 + (text[i] - '0');
    }
    return static_cast<pid_t>(pid);
}

// The process that holds the whole-file lock on `what`, as the system lists its locks; 0 when it
// is not listed (it ended meanwhile, or lives in another process namespace).
pid_t listedHolder(const Identity& what) {
    std::ifstream locks("/proc/locks");
    std::string line;
    // Bounded: a system holds few locks, and a line is short.
    for (int lines = 0; lines < 100'000 && std::getline(locks, line); ++lines) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        // "1: FLOCK  ADVISORY  WRITE 22513 fe:00:10953783 0 EOF"; a waiter's line has "->".
        if (!(fields >> number >> kind >> mode >> access >> pid >> where)) continue;
        if (kind != "FLOCK" || pid <= 0) continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        if (inode == what.inode && ::makedev(major, minor) == what.device) {
            return static_cast<pid_t>(pid);
        }
    }
    return 0;
}

Identity identityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

FileLock::Attempt FileLock::take(const std::string& path) {
    Attempt attempt;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        attempt.error = osError("open " + path);
        return attempt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        attempt.error = osError("stat " + path);
        ::close(fd);
        return attempt;
    }
    std::unique_ptr<FileLock> lock(new FileLock(fd, identityOf(st)));
    // The holder may end between a refusal and the question who it is: then ask again.
    for (int tries = 0; tries < 3; ++tries) {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &whole) == 0) {
            // Only what a refused start shows depends on it: the lock holds either way.
            const std::string pid = std::to_string(::getpid()) + "\n";
            (void)!::ftruncate(fd, 0);
            (void)!::pwrite(fd, pid.data(), pid.size(), 0);
            attempt.lock = std::move(lock);
            return attempt;
        }
        if (errno != EACCES && errno != EAGAIN) {
            attempt.error = osError("lock " + path);
            return attempt;
        }
        whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(fd, F_GETLK, &whole) != 0) {
            attempt.error = osError("lock " + path);
            return attempt;
        }
        if (whole.l_type != F_UNLCK) {
            attempt.held = true;
            // A holder in another process namespace shows as 0: it wrote its number itself.
            attempt.holder = whole.l_pid > 0 ? whole.l_pid : writtenHolder(fd);
            return attempt;
        }
    }
    attempt.error = Error("lock " + path + ": taken and given back again and again");
    return attempt;
}

FileLock::~FileLock() {
    ::close(fd_);
}

InodeLock::Attempt InodeLock::take(const std::string& path) {
    // O_NONBLOCK: a pipe put in the file's place must not block the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Attempt::failed(osError("open " + path));
    return lockDescriptor(fd, path);
}

InodeLock::Attempt InodeLock::take(int fd, const std::string& path) {
    // A read-only opening of its own of the same file: closing the caller's descriptor leaves the
    // lock, and closing this one later is no write that a watch of the file would report.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) return Attempt::failed(osError("lock " + path));
    struct stat given {
    }, opened{};
    if (::fstat(fd, &given) != 0 || ::fstat(own, &opened) != 0 ||
        !(identityOf(given) == identityOf(opened))) {
        ::close(own);
        return Attempt::failed(Error("lock " + path + ": not the file given"));
    }
    return lockDescriptor(own, path);
}

InodeLock::Attempt InodeLock::lockDescriptor(int fd, const std::string& path) {
    Attempt attempt;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        attempt.error = osError("stat " + path);
        ::close(fd);
        return attempt;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        attempt.error = Error("lock " + path + ": not a regular file or folder");
        ::close(fd);
        return attempt;
    }
    std::unique_ptr<InodeLock> lock(new InodeLock(fd, identityOf(st)));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        attempt.lock = std::move(lock);
        return attempt;
    }
    if (errno == EWOULDBLOCK) {
        attempt.held = true;
        attempt.holder = listedHolder(lock->identity_);
    } else {
        attempt.error = osError("lock " + path);
    }
    return attempt;
}

InodeLock::~InodeLock() {
    ::close(fd_);
}

}  // namespace platform::filelock
