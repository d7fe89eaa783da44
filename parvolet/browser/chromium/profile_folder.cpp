#include "parvolet/browser/chromium/profile_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/os_error.h"

namespace parvolet::browser::chromium {

namespace {

constexpr std::string_view prefix = "parvolet-chromium-";

// The process number in a profile folder's name, or 0 when the name is not one of ours.
pid_t ownerOf(std::string_view name) {
    if (name.substr(0, prefix.size()) != prefix) return 0;
    name.remove_prefix(prefix.size());
    const size_t dash = name.find('-');
    // mkdtemp's six letters or digits follow the number.
    if (dash == 0 || dash == std::string_view::npos || name.size() != dash + 7) return 0;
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

// Removes a profile folder. Chromium keeps a socket in a folder of its temporary folder and links
// it from the profile as "SingletonSocket"; when that folder lies beside the profile (the run's
// own folder was too long a path for the socket), it goes too. Only a folder of Chromium's name
// that belongs to this user is taken.
bool removeProfile(const std::filesystem::path& profile) {
    std::error_code failed;
    const auto socket = std::filesystem::read_symlink(profile / "SingletonSocket", failed);
    const auto beside = socket.lexically_normal().parent_path();
    struct stat status {};
    if (!failed && beside.parent_path() == profile.lexically_normal().parent_path() &&
        beside.filename().native().rfind("org.chromium.Chromium.", 0) == 0 &&
        ::lstat(beside.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::geteuid()) {
        std::filesystem::remove_all(beside, failed);
    }
    return std::filesystem::remove_all(profile, failed) > 0 && !failed;
}

bool isStale(int folder, pid_t owner) {
    struct stat status {};
    if (::fstat(folder, &status) != 0 || status.st_uid != ::geteuid()) return false;
    // A lock that is held belongs to a run that goes on. A free one may still be a run's that
    // has made its folder and not yet locked it: its process is there then.
    if (::flock(folder, LOCK_EX | LOCK_NB) != 0) return false;
    return ::kill(owner, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::unique_ptr<ProfileFolder> ProfileFolder::create(const std::filesystem::path& parent,
                                                     std::string& error) {
    std::string path =
        (parent / (std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) {
        error = trevanik::osError(path).text();
        return nullptr;
    }
    const int lock = openFolder(path);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        error = trevanik::osError(path + ": cannot be locked").text();
        if (lock >= 0) ::close(lock);
        ::rmdir(path.c_str());
        return nullptr;
    }
    auto made = std::unique_ptr<ProfileFolder>(new ProfileFolder(std::move(path), lock));
    for (const std::string& inside : {made->temporaryDir(), made->homeDir(), made->runtimeDir()}) {
        if (::mkdir(inside.c_str(), 0700) != 0) {
            error = trevanik::osError(inside).text();
            return nullptr;  // the folder goes with it
        }
    }
    return made;
}

ProfileFolder::ProfileFolder(std::string folder, int lock)
    : folder(std::move(folder)), lock(lock) {}

ProfileFolder::~ProfileFolder() {
    removeProfile(folder);
    ::close(lock);
}

std::vector<std::string> removeStaleProfileFolders(const std::filesystem::path& parent) {
    std::vector<std::string> removed;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(parent, error), end; !error && entry != end;
         entry.increment(error)) {
        const pid_t owner = ownerOf(entry->path().filename().native());
        if (owner <= 0) continue;
        const std::string path = entry->path().string();
        const int folder = openFolder(path);
        if (folder < 0) continue;
        // Removed while locked: another run that looks at the same time leaves it alone.
        if (isStale(folder, owner) && removeProfile(path)) removed.push_back(path);
        ::close(folder);
    }
    return removed;
}

}  // namespace parvolet::browser::chromium
