// DisplayLock: a display number claimed by the X servers' convention: the file /tmp/.X<N>-lock
// holding the number of the process that uses the display. A number whose lock names a live
// process that started before the lock, or whose socket file exists, is left alone; a lock whose
// process has died is taken over, as X servers take it over. A lock whose number has come again
// as a thread or as a process started after the lock (a container started again with /tmp kept),
// or that names this process's own number while no live claim holds it (each claim keeps its file
// locked), is taken over when it is this user's. No lock is taken over while an X server listens
// on the display's abstract socket.
// An X server started later on a claimed number refuses it while the claiming process lives.
#pragma once

#include <string>

#include "base/result.h"

namespace platform::x11 {

class DisplayLock {
  public:
    // Claims the first free number from `first` on, of `count` at most, for this process. The
    // lock files and the socket files are looked for in `folder` ("/tmp", as every X server).
    static trevanik::Result<DisplayLock> claim(int first, int count,
                                               const std::string& folder = "/tmp");

    DisplayLock(DisplayLock&& other) noexcept;
    DisplayLock& operator=(DisplayLock&& other) noexcept;
    DisplayLock(const DisplayLock&) = delete;
    DisplayLock& operator=(const DisplayLock&) = delete;
    // Removes the lock file and lets go of it.
    ~DisplayLock();

    int number() const { return displayNumber; }
    const std::string& path() const { return lockPath; }

  private:
    DisplayLock(int number, std::string path, int fd)
        : displayNumber(number), lockPath(std::move(path)), lockFd(fd) {}

    int displayNumber = -1;
    std::string lockPath;  // empty once moved from
    int lockFd = -1;       // the lock file, locked while this claim lasts
};

}  // namespace platform::x11
