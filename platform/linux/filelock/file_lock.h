// Locks that the system gives back when the process ends, however it ends (kill -9 included), for
// keeping a second process off what the first holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace platform::filelock {

// What a lock is on: a device and an inode.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
};

// What taking a lock gave.
template <class Lock>
struct LockAttempt {
    std::unique_ptr<Lock> lock;  // set when taken
    bool held = false;           // another process holds it
    pid_t holder = 0;            // that process; 0 when it cannot be told
    trevanik::Error error;       // why neither, when neither

    static LockAttempt failed(trevanik::Error why) {
        LockAttempt attempt;
        attempt.error = std::move(why);
        return attempt;
    }
};

// A record lock on the whole of a lock file, which stays and holds the holder's process number.
// The process must not open the file anywhere else: closing any descriptor of it would give the
// lock back.
class FileLock {
  public:
    using Attempt = LockAttempt<FileLock>;
    // Never follows a link at `path`; creates the file (0644) when missing.
    static Attempt take(const std::string& path);

    // The lock file's.
    const Identity& identity() const { return identity_; }

    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    FileLock(int fd, Identity identity) : fd_(fd), identity_(identity) {}
    int fd_;
    Identity identity_;
};

// A lock on a file or folder itself rather than on a name: every name it has leads to the same
// lock (links, hard links, a folder renamed), it needs no right to write there, and opening and
// closing the file elsewhere in the process leaves it alone. It stays with the inode: a file
// replaced by a rename is another one.
class InodeLock {
  public:
    using Attempt = LockAttempt<InodeLock>;
    // The regular file or folder at `path`, no link followed at its last name.
    static Attempt take(const std::string& path);
    // What the descriptor opens (a regular file or folder), opened anew read-only; the
    // descriptor stays the caller's.
    static Attempt take(int fd, const std::string& path);

    const Identity& identity() const { return identity_; }

    InodeLock(const InodeLock&) = delete;
    InodeLock& operator=(const InodeLock&) = delete;
    ~InodeLock();

  private:
    InodeLock(int fd, Identity identity) : fd_(fd), identity_(identity) {}
    // Takes over `fd`, closing it unless the lock keeps it.
    static Attempt lockDescriptor(int fd, const std::string& path);
    int fd_;
    Identity identity_;
};

}  // namespace platform::filelock
