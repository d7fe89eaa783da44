#include "main/instance_lock.h"

#include <filesystem>

namespace trevanik::main {

namespace {

using platform::filelock::FileLock;
using platform::filelock::InodeLock;

constexpr const char* kCannotLock = "Cannot lock against a second trevanik";

// The ERROR line of a refused start, with the process that holds the lock when it can be told.
void tellHeld(const logger::Logger& log, const char* message, const std::string& path,
              pid_t holder) {
    if (holder > 0) {
        log.Error(message, "path", path, "pid", holder);
    } else {
        log.Error(message, "path", path);
    }
}

// The working folder's two locks: the lock file holds the holder's process number, the lock on
// the folder itself needs no right to write there.
bool claimFolder(Instance& instance, const logger::Logger& log) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path folder = fs::current_path(ec);
    // Without one there is no folder to share.
    if (ec) return true;
    FileLock::Attempt file = FileLock::take((folder / ".trevanik.lock").string());
    InodeLock::Attempt itself = InodeLock::take(folder.string());
    if (file.held || itself.held) {
        tellHeld(log, "Another trevanik is already running in this working folder", folder.string(),
                 file.holder > 0 ? file.holder : itself.holder);
        return false;
    }
    if (!file.lock && !itself.lock)
        log.Warn(kCannotLock, "path", folder.string(), "error", file.error);
    instance.folderFile = std::move(file.lock);
    instance.folder = std::move(itself.lock);
    return true;
}

}  // namespace

std::optional<Instance> claimInstance(const std::string& schedulePath, const logger::Logger& log) {
    Instance instance;
    if (!claimFolder(instance, log)) return std::nullopt;
    scheduler::ScheduleFileLock::Taken file = scheduler::ScheduleFileLock::take(schedulePath);
    if (file.problem) {
        const scheduler::ScheduleFileLock::Problem& p = *file.problem;
        if (p.held) {
            tellHeld(log, "Another trevanik is already running on this schedule file", p.path,
                     p.holder);
            return std::nullopt;
        }
        log.Warn(kCannotLock, "path", p.path, "error", p.error);
    }
    instance.schedule = std::move(file.lock);
    return instance;
}

}  // namespace trevanik::main
