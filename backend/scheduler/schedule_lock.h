// One trevanik on a schedule file, whatever path leads to it: through links, hard links, after a
// folder swap or a link pointed elsewhere. The lock is held on the file itself and on a lock file
// beside it, and moves along when the path names another file.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/linux/filelock/file_lock.h"

namespace trevanik::scheduler {

class ScheduleFileLock {
  public:
    // What keeps a lock from being taken.
    struct Problem {
        bool held = false;  // another trevanik holds the file; else it cannot be locked
        std::string path;   // the file where it really is, as the lines name it
        pid_t holder = 0;   // the process that holds it; 0 when it cannot be told
        Error error;        // why it cannot be locked
    };
    struct Taken {
        std::unique_ptr<ScheduleFileLock> lock;  // none when another trevanik holds the file
        std::optional<Problem> problem;
    };
    // Locks the file that `schedulePath` names now (every link followed) and ".<name>.lock" beside
    // it. A lock that cannot be taken for another reason (a folder that is not writable, a file not
    // there yet) is left out: the problem says so when no lock could be taken at all.
    static Taken take(const std::string& schedulePath);

    // Moves the lock to the file the path names now, once it is not the one locked: a file saved
    // by a rename, a folder swapped, a link pointed elsewhere. Gives a problem when one comes up
    // that the last call did not give.
    std::optional<Problem> follow();
    // Locks a file that is about to be renamed in place of the schedule file (a commit's new
    // content), so that the file is never without its lock; `fd` stays the caller's.
    void adopt(int fd, const std::string& path);
    // After the rename of the file last adopted, or its failure: gives back the locks of the files
    // it replaced, or its own. Gives them to the caller to let go of: the last close of a replaced
    // file frees it on disk, which may wait for the disk.
    std::vector<std::unique_ptr<platform::filelock::InodeLock>> settle(bool renamed);

    ScheduleFileLock(const ScheduleFileLock&) = delete;
    ScheduleFileLock& operator=(const ScheduleFileLock&) = delete;

  private:
    explicit ScheduleFileLock(std::string schedulePath) : schedulePath_(std::move(schedulePath)) {}
    // Locks what the path names now, keeping what is held already; the problem, if any.
    std::optional<Problem> lockNamed();

    const std::string schedulePath_;
    std::mutex mu_;
    std::string besidePath_;  // where beside_ is
    std::unique_ptr<platform::filelock::FileLock> beside_;
    // The file, and a file a commit is about to put in its place.
    std::vector<std::unique_ptr<platform::filelock::InodeLock>> files_;
    std::optional<platform::filelock::Identity> adopted_;  // until settled
    std::string lastProblem_;
};

}  // namespace trevanik::scheduler
