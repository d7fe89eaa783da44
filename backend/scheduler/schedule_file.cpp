#include "backend/scheduler/schedule_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/os_error.h"
#include "platform/linux/filewatch/follow_links.h"
#include "platform/linux/wholefile/whole_file.h"

namespace trevanik::scheduler {

namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK so that a pipe put in the file's place cannot block the reader.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return osError("open " + path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return osError("stat " + path);
    if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        return Error("read " + path + ": file too large");
    }
    std::string content;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("read " + path);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
        if (content.size() > maxBytes) {
            return Error("read " + path + ": file too large");
        }
    }
    return content;
}

namespace {

std::filesystem::path folderOf(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// Gives the new file the replaced file's owner where the process may (a service that runs as
// root keeps an operator's file the operator's), and its mode; a new file gets 0644.
Status takeOverAttributes(int fd, const std::string& tmp, const struct stat* replaced) {
    if (replaced == nullptr) {
        if (::fchmod(fd, 0644) != 0) return osError("chmod " + tmp);
        return {};
    }
    struct stat own {};
    if (::fstat(fd, &own) != 0) return osError("stat " + tmp);
    if (own.st_uid != replaced->st_uid || own.st_gid != replaced->st_gid) {
        // Without the right to give the file away, at least the group may be ours to set.
        if (::fchown(fd, replaced->st_uid, replaced->st_gid) != 0) {
            (void)::fchown(fd, static_cast<uid_t>(-1), replaced->st_gid);
        }
    }
    // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
    if (::fchmod(fd, replaced->st_mode & 07777) != 0) return osError("chmod " + tmp);
    return {};
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view bytes,
                           const BeforeReplace& beforeReplace) {
    // Resolved at every write, so a link pointed elsewhere since is followed.
    Result<std::string> real = platform::filewatch::followLinks(path);
    if (!real) return real.error();
    struct stat replaced {};
    const bool exists = ::stat(real->c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    platform::wholefile::ReplaceOptions options;
    options.prepare = [&](int fd, const std::string& tmp) {
        return takeOverAttributes(fd, tmp, exists ? &replaced : nullptr);
    };
    options.durable = true;
    options.beforeReplace = beforeReplace;
    return platform::wholefile::replaceWhole(*real, bytes, options);
}

Result<std::vector<std::string>> removeLeftoverTemporaryFiles(const std::string& path) {
    Result<std::string> real = platform::filewatch::followLinks(path);
    if (!real) return real.error();
    const std::filesystem::path target(*real);
    const std::filesystem::path dir = folderOf(target);
    std::vector<std::string> removed;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // No folder, no leftovers; the commit that needs it reports the folder's absence.
    if (ec == std::errc::no_such_file_or_directory) return removed;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& file = it->path();
        if (!platform::wholefile::isTemporaryName(file.filename().native(),
                                                  target.filename().native())) {
            continue;
        }
        // Only a regular file is ours: a link or a folder of that name is someone else's.
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(file.c_str()) != 0) return osError("remove " + file.string());
        removed.push_back(file.string());
    }
    if (ec) return Error("list " + dir.string() + ": " + ec.message());
    return removed;
}

}  // namespace trevanik::scheduler
