#include "backend/scheduler/schedule_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace trevanik::scheduler {

namespace {

// Far above anything one browser message can carry; keeps a stray huge file out of memory.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

Error errnoError(const std::string& what) {
    return Error(what + ": " + std::strerror(errno));
}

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

Result<std::string> readFile(const std::string& path) {
    // O_NONBLOCK so that a pipe put in the file's place cannot block the reader.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return errnoError("open " + path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errnoError("stat " + path);
    if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
    if (st.st_size > kMaxFileSize) return Error("read " + path + ": file too large");
    std::string content;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoError("read " + path);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
        if (content.size() > static_cast<std::size_t>(kMaxFileSize)) {
            return Error("read " + path + ": file too large");
        }
    }
    return content;
}

Status writeFileAtomically(const std::string& path, std::string_view bytes) {
    const std::filesystem::path target(path);
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) return errnoError("create temporary file in " + dir.string());
    const std::string tmp(name.data());
    auto fail = [&](const std::string& what) {
        Error e = errnoError(what);
        ::unlink(tmp.c_str());
        return e;
    };
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write " + tmp);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), 0644) != 0) return fail("chmod " + tmp);
    if (::fsync(fd.get()) != 0) return fail("sync " + tmp);
    if (fd.close() != 0) return fail("close " + tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename " + tmp + " to " + path);
    // Make the rename itself durable; the new content is in place whether or not this succeeds.
    FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) (void)::fsync(dirFd.get());
    return {};
}

}  // namespace trevanik::scheduler
