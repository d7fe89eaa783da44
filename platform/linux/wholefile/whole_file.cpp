/*
 * Whole-file replacement works by making a file of a fresh random name in the target's folder. The
 * bytes are written there, the optional prepare, sync and beforeReplace steps are run in that
 * order, the file is closed and then renamed over the target. The folder is held open as a
 * descriptor throughout, so that every failure after the new file exists unlinks it relative to
 * that descriptor. temporaryPrefix and isTemporaryName share kUniqueLength with makeFresh, so they
 * recognise exactly the names it makes.
 */
#include "platform/linux/wholefile/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "base/os_error.h"
#include "base/random.h"

namespace platform::wholefile {

namespace {

using trevanik::Error;
using trevanik::osError;
using trevanik::Status;

// Both makeFresh and isTemporaryName use this; a name of any other length is not taken for a
// temporary one.
constexpr std::size_t kUniqueLength = 6;  // as mkostemp's "XXXXXX"

bool isLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Closes its descriptor on scope exit; close() stores -1 first, so the destructor never closes it
// a second time.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, giving the result (a late write error can show up here).
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

// Makes a file of a fresh name in the open folder `folder`; -1 with errno set on failure.
int makeFresh(int folder, const std::string& prefix, mode_t mode, std::string& name) {
    static constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Only a name collision (EEXIST) is retried. Any other error, or a failure to draw random
    // bytes, returns at once. After 100 collisions, -1 is returned with errno still EEXIST.
    for (int tries = 0; tries < 100; ++tries) {
        std::array<std::uint8_t, kUniqueLength> random{};
        if (!trevanik::randomBytes(random)) return -1;
        name = prefix;
        // Each random byte picks one of the 62 letters and digits, so the name is the prefix plus
        // six of them.
        for (const std::uint8_t byte : random) name += kLetters[byte % kLetters.size()];
        // O_EXCL guarantees a file made by this call; O_NOFOLLOW refuses a link already at the
        // name.
        const int fd = ::openat(folder, name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
    // Short writes continue from where they stopped, and a write interrupted by a signal is
    // retried.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return osError("write " + path);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::string temporaryPrefix(std::string_view fileName) {
    // For "config.json" this gives ".config.json.tmp-", so a made name looks like
    // ".config.json.tmp-aB3x9Z".
    return "." + std::string(fileName) + ".tmp-";
}

bool isTemporaryName(std::string_view name, std::string_view fileName) {
    const std::string prefix = temporaryPrefix(fileName);
    // Both the length and the character set must match: ".config.json.tmp-abc" and
    // ".config.json.tmp-abc_12" are rejected.
    if (name.size() != prefix.size() + kUniqueLength || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size())) {
        if (!isLetterOrDigit(c)) return false;
    }
    return true;
}

Status replaceWhole(const std::string& path, std::string_view bytes,
                    const ReplaceOptions& options) {
    const std::filesystem::path target(path);
    // A bare name such as "settings" is replaced in the current folder.
    const std::filesystem::path dir =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Held open while the new file lasts, so that it is removed from where it was made.
    Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return osError("create temporary file in " + dir.string());
    std::string name;
    Descriptor fd(
        makeFresh(folder.get(), temporaryPrefix(target.filename().native()), options.mode, name));
    if (fd.get() < 0) return osError("create temporary file in " + dir.string());
    const std::string made = (dir / name).string();
    auto fail = [&](Error e) -> Status {
        ::unlinkat(folder.get(), name.c_str(), 0);
        return e;
    };
    if (Status written = writeAll(fd.get(), bytes, made); !written) return fail(written.error());
    if (options.prepare) {
        if (Status prepared = options.prepare(fd.get(), made); !prepared) {
            return fail(prepared.error());
        }
    }
    if (options.durable && ::fsync(fd.get()) != 0) return fail(osError("sync " + made));
    if (options.beforeReplace) options.beforeReplace(fd.get(), made);
    // The close result is checked because a delayed write error can appear only here. After this,
    // fd holds -1, so a later fail does not close it again.
    if (fd.close() != 0) return fail(osError("close " + made));
    // The rename uses both paths, not the held folder descriptor, so a folder swapped meanwhile
    // makes it fail, and fail still unlinks the new file from the folder it was made in.
    if (::rename(made.c_str(), path.c_str()) != 0) {
        return fail(osError("rename " + made + " to " + path));
    }
    // The new content is in place whether or not this succeeds.
    if (options.durable) (void)::fsync(folder.get());
    return {};
}

}  // namespace platform::wholefile
