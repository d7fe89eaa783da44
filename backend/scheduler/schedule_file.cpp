#include "backend/scheduler/schedule_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/os_error.h"
#include "base/random.h"
#include "platform/linux/filewatch/follow_links.h"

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
    // Closes now, reporting the result (a late write error can show up here).
    int close() { return ::close(std::exchange(fd_, -1)); }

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

// The temporary files of a write of `name` are this followed by six letters or digits.
std::string temporaryPrefix(const std::filesystem::path& name) {
    return "." + name.string() + ".tmp-";
}

constexpr std::size_t kTemporarySuffix = 6;  // mkostemp's "XXXXXX"

bool isTemporaryName(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + kTemporarySuffix) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// Makes a file of a fresh name, `prefix` and six letters or digits as mkostemp names it, in the
// open folder `dirFd`, for reading and writing by its owner only; -1 with errno set on failure.
int makeTemporaryFile(int dirFd, const std::string& prefix, std::string& name) {
    static constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int tries = 0; tries < 100; ++tries) {
        std::array<std::uint8_t, kTemporarySuffix> random{};
        if (!randomBytes(random)) return -1;
        name = prefix;
        for (const std::uint8_t byte : random) name += kLetters[byte % kLetters.size()];
        const int fd =
            ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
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
    const std::filesystem::path target(*real);
    const std::filesystem::path dir = folderOf(target);
    // The temporary file is made and, when the write fails, removed in this folder, whatever its
    // path names by then (the folder swapped for another): it is never left behind.
    FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) return osError("create temporary file in " + dir.string());
    struct stat replaced {};
    const bool exists = ::stat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
    std::string tmpName;
    FileDescriptor fd(makeTemporaryFile(dirFd.get(), temporaryPrefix(target.filename()), tmpName));
    if (fd.get() < 0) return osError("create temporary file in " + dir.string());
    const std::string tmp = (dir / tmpName).string();
    auto fail = [&](Error e) {
        ::unlinkat(dirFd.get(), tmpName.c_str(), 0);
        return e;
    };
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(osError("write " + tmp));
        }
        done += static_cast<std::size_t>(n);
    }
    if (Status st = takeOverAttributes(fd.get(), tmp, exists ? &replaced : nullptr); !st)
        return fail(st.error());
    if (::fsync(fd.get()) != 0) return fail(osError("sync " + tmp));
    if (beforeReplace) beforeReplace(fd.get(), tmp);
    if (fd.close() != 0) return fail(osError("close " + tmp));
    // By the paths as they are now: a folder swapped since the file was made is no longer the
    // one the schedule's path names, and the write is refused rather than put there.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        return fail(osError("rename " + tmp + " to " + target.string()));
    }
    // Make the rename itself durable; the new content is in place whether or not this succeeds.
    (void)::fsync(dirFd.get());
    return {};
}

Result<std::vector<std::string>> removeLeftoverTemporaryFiles(const std::string& path) {
    Result<std::string> real = platform::filewatch::followLinks(path);
    if (!real) return real.error();
    const std::filesystem::path target(*real);
    const std::filesystem::path dir = folderOf(target);
    const std::string prefix = temporaryPrefix(target.filename());
    std::vector<std::string> removed;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // No folder, no leftovers; the commit that needs it reports the folder's absence.
    if (ec == std::errc::no_such_file_or_directory) return removed;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& file = it->path();
        if (!isTemporaryName(file.filename().string(), prefix)) continue;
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
