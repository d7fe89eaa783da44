// DisplayLock: a display number claimed by the X servers' convention: the file /tmp/.X<N>-lock
// holding the number of the process that uses the display. A number whose lock names a live
// process, or whose socket file exists, is left alone; a lock whose process has died is taken
// over, as X servers take it over. An X server started later on a claimed number refuses it
// while the claiming process lives.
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
    // Removes the lock file.
    ~DisplayLock();

    int number() const { return displayNumber; }
    const std::string& path() const { return lockPath; }

  private:
    DisplayLock(int number, std::string path) : displayNumber(number), lockPath(std::move(path)) {}

    int displayNumber = -1;
    std::string lockPath;  // empty once moved from
};

}  // namespace platform::x11
