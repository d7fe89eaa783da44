#include "backend/scheduler/schedule_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/linux/filewatch/follow_links.h"

namespace trevanik::scheduler {

namespace {

using platform::filelock::FileLock;
using platform::filelock::Identity;
using platform::filelock::InodeLock;

std::optional<Identity> identityAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// What tells one problem from another, so that one is told once.
std::string keyOf(const std::optional<ScheduleFileLock::Problem>& problem) {
    if (!problem) return {};
    return problem->path + (problem->held ? "\n" : "\n" + problem->error.text());
}

}  // namespace

ScheduleFileLock::Taken ScheduleFileLock::take(const std::string& schedulePath) {
    std::unique_ptr<ScheduleFileLock> lock(new ScheduleFileLock(schedulePath));
    std::optional<Problem> problem;
    {
        std::lock_guard guard(lock->mu_);
        problem = lock->lockNamed();
        lock->lastProblem_ = keyOf(problem);
    }
    if (problem && problem->held) return {nullptr, std::move(problem)};
    return {std::move(lock), std::move(problem)};
}

std::optional<ScheduleFileLock::Problem> ScheduleFileLock::follow() {
    std::lock_guard guard(mu_);
    std::optional<Problem> problem = lockNamed();
    std::string seen = keyOf(problem);
    if (seen == lastProblem_) return std::nullopt;
    lastProblem_ = std::move(seen);
    return problem;
}

void ScheduleFileLock::adopt(int fd, const std::string& path) {
    std::lock_guard guard(mu_);
    // Without it the path's next follow takes the lock; only a second start in between could
    // slip through.
    InodeLock::Attempt attempt = InodeLock::take(fd, path);
    adopted_.reset();
    if (!attempt.lock) return;
    adopted_ = attempt.lock->identity();
    files_.push_back(std::move(attempt.lock));
}

std::vector<std::unique_ptr<InodeLock>> ScheduleFileLock::settle(bool renamed) {
    std::lock_guard guard(mu_);
    std::vector<std::unique_ptr<InodeLock>> released;
    if (!adopted_) return released;
    for (auto it = files_.begin(); it != files_.end();) {
        if (((*it)->identity() == *adopted_) != renamed) {
            released.push_back(std::move(*it));
            it = files_.erase(it);
        } else {
            ++it;
        }
    }
    adopted_.reset();
    return released;
}

std::optional<ScheduleFileLock::Problem> ScheduleFileLock::lockNamed() {
    namespace fs = std::filesystem;
    // Where the way cannot be followed (a circle of links), what is held stays held.
    auto unfollowed = [&](Error why) -> std::optional<Problem> {
        if (beside_ || !files_.empty()) return std::nullopt;
        return Problem{false, schedulePath_, 0, std::move(why)};
    };
    Result<std::string> real = platform::filewatch::followLinks(schedulePath_);
    if (!real) return unfollowed(real.error());
    std::error_code ec;
    const fs::path file = fs::absolute(*real, ec).lexically_normal();
    if (ec || !file.has_filename()) return unfollowed(Error("not a file path: " + *real));
    const std::string path = file.string();
    std::optional<Problem> held;
    auto heldBy = [&](pid_t holder) {
        if (!held) held = Problem{true, path, holder, {}};
        if (held->holder == 0) held->holder = holder;
    };
    Error failed;

    // Beside the file: its holder wrote its process number there, and a second start on the
    // same path meets it while an edit saved by a rename is not locked yet.
    const std::string beside =
        (file.parent_path() / ("." + file.filename().string() + ".lock")).string();
    if (beside_ && identityAt(beside) == beside_->identity()) {
        // The same lock file by another way: taking it again and letting the old descriptor go
        // would give the lock back.
        besidePath_ = beside;
    } else {
        FileLock::Attempt attempt = FileLock::take(beside);
        beside_ = std::move(attempt.lock);
        besidePath_ = beside_ ? beside : std::string();
        if (attempt.held) heldBy(attempt.holder);
        if (!beside_ && !attempt.held) failed = attempt.error;
    }

    // The file itself, whatever its names: held until the path names another file.
    if (std::optional<Identity> now = identityAt(path)) {
        auto ours = [&](const auto& lock) { return lock->identity() == *now; };
        bool have = std::any_of(files_.begin(), files_.end(), ours);
        if (!have) {
            InodeLock::Attempt attempt = InodeLock::take(path);
            if (attempt.lock) {
                have = attempt.lock->identity() == *now;
                files_.push_back(std::move(attempt.lock));
            } else if (attempt.held && attempt.holder != ::getpid()) {
                heldBy(attempt.holder);
            } else if (!attempt.held && !beside_) {
                failed = attempt.error;
            }
        }
        // Those it no longer names are another trevanik's to take; a commit's new file, still to
        // be renamed into place, stays.
        auto gone = [&](const auto& lock) {
            return !ours(lock) && !(adopted_ && lock->identity() == *adopted_);
        };
        if (have) files_.erase(std::remove_if(files_.begin(), files_.end(), gone), files_.end());
    }
    if (held) return held;
    if (!beside_ && files_.empty()) return Problem{false, path, 0, failed};
    return std::nullopt;
}

}  // namespace trevanik::scheduler
