// One trevanik at a time in a working folder and on a schedule file. A second start in the same
// folder, or on the same schedule file through any path or link, would fight the first for OBS's
// scenes, its preview folder and its schedule; it is refused before it touches any of them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/logger/logger.h"
#include "base/result.h"

namespace trevanik::main {

// A lock that the system gives back when the process ends, however it ends (kill -9 included): a
// record lock on the whole of a lock file, which stays and holds the holder's process number.
// The process must not open the file anywhere else: closing any descriptor of it would give the
// lock back.
class FileLock {
  public:
    struct Attempt {
        std::unique_ptr<FileLock> lock;  // set when taken
        bool held = false;               // another process holds it
        pid_t holder = 0;                // that process; 0 when it cannot be told
        Error error;                     // why neither, when neither
    };
    // Never follows a link at `path`; creates the file (0644) when missing.
    static Attempt take(const std::string& path);

    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

// Takes the lock of the working folder (".trevanik.lock" in it) and that of the schedule file
// (".<name>.lock" beside where it really is, every link on the way followed). Gives the locks,
// to be held until the process ends; none when another trevanik holds one, which an ERROR line
// on `log` names with the process that holds it. A lock that cannot be taken for another reason
// (a folder that is not there or not writable) is left out with a WARN line.
std::optional<std::vector<std::unique_ptr<FileLock>>> claimInstance(const std::string& schedulePath,
                                                                    const logger::Logger& log);

}  // namespace trevanik::main
