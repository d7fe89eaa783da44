#include "main/runtime_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/os_error.h"

namespace trevanik::main {

namespace {

constexpr std::string_view kPrefix = "trevanik-runtime-";
constexpr std::size_t kUniqueLength = 6;  // mkdtemp's "XXXXXX"

// The number of the process whose folder the name is, or 0 for a name that is not one of ours.
pid_t processOf(std::string_view name) {
    if (!name.starts_with(kPrefix)) return 0;
    name.remove_prefix(kPrefix.size());
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || name.size() != dash + 1 + kUniqueLength) {
        return 0;
    }
    long pid = 0;
    for (const char c : name.substr(0, dash)) {
        if (c < '0' || c > '9' || pid > 99'999'999) return 0;
        pid = pid * 10 + (c - '0');
    }
    return static_cast<pid_t>(pid);
}

// The folder itself, never what a link of its name points to.
int openFolder(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool runEnded(int folder, pid_t pid) {
    struct stat st {};
    if (::fstat(folder, &st) != 0 || st.st_uid != ::geteuid()) return false;
    // A held lock is a run's that goes on. A free one may be a run's that has made its folder and
    // not yet locked it; its process is there then.
    if (::flock(folder, LOCK_EX | LOCK_NB) != 0) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::vector<std::string> removeLeftRuntimeFolders(const std::filesystem::path& parent) {
    std::vector<std::string> removed;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end;
         it.increment(ec)) {
        const pid_t pid = processOf(it->path().filename().native());
        if (pid <= 0) continue;
        const std::string path = it->path().string();
        const int folder = openFolder(path);
        if (folder < 0) continue;
        // Removed under the lock, so that another start looking at once leaves it alone.
        std::error_code failed;
        if (runEnded(folder, pid) && std::filesystem::remove_all(path, failed) > 0 && !failed) {
            removed.push_back(path);
        }
        ::close(folder);
    }
    return removed;
}

Result<std::unique_ptr<RuntimeFolder>> RuntimeFolder::provide(const std::filesystem::path& parent) {
    const char* named = std::getenv("XDG_RUNTIME_DIR");
    if (named != nullptr && *named != '\0') return std::unique_ptr<RuntimeFolder>();
    removeLeftRuntimeFolders(parent);
    std::string path = (parent / (std::string(kPrefix) + std::to_string(::getpid()) + "-" +
                                  std::string(kUniqueLength, 'X')))
                           .string();
    if (::mkdtemp(path.data()) == nullptr) return osError("make runtime folder " + path);
    const int lock = openFolder(path);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        Error failed = osError("lock runtime folder " + path);
        if (lock >= 0) ::close(lock);
        ::rmdir(path.c_str());
        return failed;
    }
    std::unique_ptr<RuntimeFolder> folder(new RuntimeFolder(std::move(path), lock));
    if (::setenv("XDG_RUNTIME_DIR", folder->path_.c_str(), 1) != 0) {
        return osError("set XDG_RUNTIME_DIR");
    }
    return folder;
}

RuntimeFolder::RuntimeFolder(std::string path, int lock) : path_(std::move(path)), lock_(lock) {}

RuntimeFolder::~RuntimeFolder() {
    remove();
    ::close(lock_);
}

void RuntimeFolder::remove() {
    if (removed_) return;
    removed_ = true;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace trevanik::main
