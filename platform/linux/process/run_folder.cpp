#include "platform/linux/process/run_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <utility>

#include "base/os_error.h"
#include "platform/linux/process/live_owner.h"

namespace platform::process {

namespace {

constexpr std::size_t kUniqueLength = 6;  // mkdtemp's "XXXXXX"

// The process number in a run folder's name, or 0 when the name is not one of `prefix`.
pid_t ownerOf(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return 0;
    name.remove_prefix(prefix.size());
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || name.size() != dash + 1 + kUniqueLength) {
        return 0;
    }
    pid_t pid = 0;
    for (const char digit : name.substr(0, dash)) {
        if (!std::isdigit(static_cast<unsigned char>(digit)) || pid > 99'999'999) return 0;
        pid = pid * 10 + (digit - '0');
    }
    for (const char letter : name.substr(dash + 1)) {
        if (!std::isalnum(static_cast<unsigned char>(letter))) return 0;
    }
    return pid;
}

// Opens a folder itself, never what a link of that name points to.
int openFolder(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The lock of a folder whose run has ended, taken; none when the run goes on, or may.
std::unique_ptr<platform::filelock::InodeLock> lockEnded(int folder, const std::string& path,
                                                         pid_t owner) {
    struct stat status {};
    if (::fstat(folder, &status) != 0 || status.st_uid != ::geteuid()) return nullptr;
    // A run whose process is there may have made its folder and not locked it yet: its folder is
    // never locked here, or the run could not take its own lock. Its number may be in use again
    // by a thread or by a process started after the folder (a container started again), which
    // made no such folder. Of a run that has gone, a lock that is held is another start's that
    // removes the folder now. A folder of this process's own number is an earlier run's (a
    // container's process has the same number at every start), or this run's, which holds its
    // lock already.
    if (owner != ::getpid() && isLiveOwner(owner, status.st_mtim)) return nullptr;
    return platform::filelock::InodeLock::take(folder, path).lock;
}

}  // namespace

trevanik::Result<RunFolder> RunFolder::make(const std::filesystem::path& parent,
                                            std::string_view prefix) {
    std::string path = (parent / (std::string(prefix) + std::to_string(::getpid()) + "-" +
                                  std::string(kUniqueLength, 'X')))
                           .string();
    if (::mkdtemp(path.data()) == nullptr) return trevanik::osError(path);
    platform::filelock::InodeLock::Attempt locked = platform::filelock::InodeLock::take(path);
    if (!locked.lock) {
        ::rmdir(path.c_str());
        return locked.held ? trevanik::Error(path + ": cannot be locked: another process holds it")
                           : locked.error;
    }
    return RunFolder(std::move(path), std::move(locked.lock));
}

RunFolder::RunFolder(RunFolder&& other) noexcept = default;

RunFolder::~RunFolder() = default;

std::vector<std::string> removeEndedRunFolders(
    const std::filesystem::path& parent, std::string_view prefix,
    const std::function<bool(const std::filesystem::path&)>& remove) {
    std::vector<std::string> removed;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(parent, error), end; !error && entry != end;
         entry.increment(error)) {
        const pid_t owner = ownerOf(entry->path().filename().native(), prefix);
        if (owner <= 0) continue;
        const std::string path = entry->path().string();
        const int folder = openFolder(path);
        if (folder < 0) continue;
        // Removed while locked, and let go of after.
        const auto ended = lockEnded(folder, path, owner);
        if (ended && remove(path)) removed.push_back(path);
        ::close(folder);
    }
    return removed;
}

}  // namespace platform::process
