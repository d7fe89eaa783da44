#include "main/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/os_error.h"
#include "platform/linux/filewatch/follow_links.h"

namespace trevanik::main {

namespace {

// The process number a holder wrote into the file; 0 when there is none to read.
pid_t writtenHolder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    long pid = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < 99'999'999; ++i) {
        pid = pid * 10 + (text[i] - '0');
    }
    return static_cast<pid_t>(pid);
}

}  // namespace

FileLock::Attempt FileLock::take(const std::string& path) {
    Attempt attempt;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        attempt.error = osError("open " + path);
        return attempt;
    }
    std::unique_ptr<FileLock> lock(new FileLock(fd));
    // The holder may end between a refusal and the question who it is: then ask again.
    for (int tries = 0; tries < 3; ++tries) {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &whole) == 0) {
            // Only what a refused start shows depends on it: the lock holds either way.
            const std::string pid = std::to_string(::getpid()) + "\n";
            (void)!::ftruncate(fd, 0);
            (void)!::pwrite(fd, pid.data(), pid.size(), 0);
            attempt.lock = std::move(lock);
            return attempt;
        }
        if (errno != EACCES && errno != EAGAIN) {
            attempt.error = osError("lock " + path);
            return attempt;
        }
        whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(fd, F_GETLK, &whole) != 0) {
            attempt.error = osError("lock " + path);
            return attempt;
        }
        if (whole.l_type != F_UNLCK) {
            attempt.held = true;
            // A holder in another process namespace shows as 0: it wrote its number itself.
            attempt.holder = whole.l_pid > 0 ? whole.l_pid : writtenHolder(fd);
            return attempt;
        }
    }
    attempt.error = Error("lock " + path + ": taken and given back again and again");
    return attempt;
}

FileLock::~FileLock() {
    ::close(fd_);
}

namespace {

// What a start must not share with another trevanik.
struct Claim {
    std::string message;   // when another trevanik holds it
    std::string path;      // what is held, as the lines name it
    std::string lockFile;  // where its lock is
};

std::vector<Claim> claimsOf(const std::string& schedulePath) {
    namespace fs = std::filesystem;
    std::vector<Claim> claims;
    std::error_code ec;
    const fs::path folder = fs::current_path(ec);
    if (!ec) {
        claims.push_back({"Another trevanik is already running in this working folder",
                          folder.string(), (folder / ".trevanik.lock").string()});
    }
    // Where the file really is: two paths, or a link, to one file are one schedule.
    Result<std::string> real = platform::filewatch::followLinks(schedulePath);
    if (real) {
        const fs::path file = fs::absolute(*real, ec).lexically_normal();
        if (!ec && file.has_filename()) {
            claims.push_back(
                {"Another trevanik is already running on this schedule file", file.string(),
                 (file.parent_path() / ("." + file.filename().string() + ".lock")).string()});
        }
    }
    return claims;
}

}  // namespace

std::optional<std::vector<std::unique_ptr<FileLock>>> claimInstance(const std::string& schedulePath,
                                                                    const logger::Logger& log) {
    std::vector<std::unique_ptr<FileLock>> held;
    for (const Claim& claim : claimsOf(schedulePath)) {
        FileLock::Attempt attempt = FileLock::take(claim.lockFile);
        if (attempt.lock) {
            held.push_back(std::move(attempt.lock));
        } else if (!attempt.held) {
            log.Warn("Cannot lock against a second trevanik", "path", claim.path, "error",
                     attempt.error);
        } else if (attempt.holder > 0) {
            log.Error(claim.message, "path", claim.path, "pid", attempt.holder);
            return std::nullopt;
        } else {
            log.Error(claim.message, "path", claim.path);
            return std::nullopt;
        }
    }
    return held;
}

}  // namespace trevanik::main
