// One trevanik at a time in a working folder and on a schedule file. A second start in the same
// folder, or on the same schedule file through any path, link or hard link, would fight the first
// for OBS's scenes, its preview folder and its schedule; it is refused before it touches any of
// them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backend/logger/logger.h"
#include "backend/scheduler/schedule_lock.h"
#include "platform/linux/filelock/file_lock.h"

namespace trevanik::main {

// What a start holds until the process ends.
struct Instance {
    // ".trevanik.lock" in the working folder, and the folder itself (which a read-only folder
    // allows too).
    std::unique_ptr<platform::filelock::FileLock> folderFile;
    std::unique_ptr<platform::filelock::InodeLock> folder;
    // The scheduler moves it along with the schedule file; none when it could not be taken.
    std::shared_ptr<scheduler::ScheduleFileLock> schedule;
};

// Takes the locks of the working folder and of the schedule file (scheduler::ScheduleFileLock).
// None when another trevanik holds one, which an ERROR line on `log` names with the process that
// holds it. What cannot be locked at all for another reason (a folder that is not there) is
// left out with a WARN line.
std::optional<Instance> claimInstance(const std::string& schedulePath, const logger::Logger& log);

}  // namespace trevanik::main
