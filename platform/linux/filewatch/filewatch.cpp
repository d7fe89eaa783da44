#include "platform/linux/filewatch/filewatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/os_error.h"
#include "platform/linux/filewatch/follow_links.h"

namespace platform::filewatch {

using trevanik::Error;

struct FileWatcher::Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() { ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

namespace {

// IN_MODIFY is left out on purpose: it fires for every chunk a writer writes, while
// IN_CLOSE_WRITE tells once that the writer is done, so readers rarely see a half-written file.
constexpr std::uint32_t kFileMask =
    IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB;
constexpr std::uint32_t kFolderMask = kFileMask | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

unsigned opsOf(std::uint32_t mask) {
    unsigned ops = 0;
    if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= Create;
    if (mask & IN_CLOSE_WRITE) ops |= Write;
    if (mask & IN_DELETE) ops |= Remove;
    if (mask & IN_MOVED_FROM) ops |= Rename;
    if (mask & IN_ATTRIB) ops |= Chmod;
    return ops;
}

}  // namespace

FileWatcher::FileWatcher(std::shared_ptr<Fd> inotify, std::shared_ptr<Fd> wake)
    : inotify_(std::move(inotify)), wake_(std::move(wake)) {}

FileWatcher::~FileWatcher() = default;

trevanik::Result<std::unique_ptr<FileWatcher>> FileWatcher::create() {
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) return trevanik::osError("inotify_init1");
    auto inotify = std::make_shared<Fd>(in);
    int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ev < 0) return trevanik::osError("eventfd");
    auto wake = std::make_shared<Fd>(ev);
    return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(inotify), std::move(wake)));
}

namespace {

// The folder and the name of a file path; no name for a path that names no file.
bool splitPath(const std::string& filePath, std::string& dir, std::string& name) {
    const std::filesystem::path p(filePath);
    name = p.filename().string();
    if (name.empty() || name == "." || name == "..") return false;
    dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    return true;
}

}  // namespace

bool FileWatcher::Watch::names(int eventWd, const char* eventName) const {
    return wd >= 0 && wd == eventWd && name == eventName;
}

trevanik::Status FileWatcher::add(const std::string& filePath) {
    std::string dir, name;
    if (!splitPath(filePath, dir, name)) return Error("not a file path: " + filePath);
    int wd = inotify_add_watch(inotify_->fd, dir.c_str(), kFolderMask);
    if (wd < 0) return trevanik::osError("watch folder " + dir);
    for (int old : {file_.wd, target_.wd}) {
        if (old >= 0 && old != wd) inotify_rm_watch(inotify_->fd, old);
    }
    target_ = {};
    file_ = {wd, std::move(name)};
    path_ = filePath;
    closed_ = false;
    queued_.clear();
    followLink();
    return {};
}

void FileWatcher::dropTarget() {
    if (target_.wd >= 0 && target_.wd != file_.wd) inotify_rm_watch(inotify_->fd, target_.wd);
    target_ = {};
}

void FileWatcher::followLink() {
    trevanik::Result<std::string> real = followLinks(path_);
    std::string dir, name;
    if (real && (*real == path_ || !splitPath(*real, dir, name))) {
        dropTarget();
        return;
    }
    if (!real) {
        dropTarget();
        queued_.push_back({Notice::Kind::Error, {}, 0, real.error()});
        return;
    }
    const int wd = inotify_add_watch(inotify_->fd, dir.c_str(), kFolderMask);
    if (wd != target_.wd) dropTarget();
    if (wd < 0) {
        // A link into a folder that is not there (yet): only the link's own folder is watched
        // until the link changes.
        queued_.push_back({Notice::Kind::Error, {}, 0, trevanik::osError("watch folder " + dir)});
        return;
    }
    target_ = {wd, std::move(name)};
}

void FileWatcher::readEvents() {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::read(inotify_->fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                // Not expected to pass; ending the watch keeps the caller out of a busy loop.
                queued_.push_back({Notice::Kind::Error, {}, 0, trevanik::osError("read inotify")});
                closed_ = true;
            }
            return;
        }
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                // Notifications were dropped; report it and have the file looked at again.
                queued_.push_back(
                    {Notice::Kind::Error, {}, 0, Error("inotify event queue overflowed")});
                queued_.push_back({Notice::Kind::Event, path_, Write, {}});
                followLink();
                continue;
            }
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                if (ev->wd == file_.wd) {
                    closed_ = true;
                } else if (ev->wd == target_.wd) {
                    // The target's folder went; the link dangles until it is pointed anew.
                    dropTarget();
                }
                continue;
            }
            if (ev->len == 0) continue;
            const unsigned ops = opsOf(ev->mask);
            if (ops == 0) continue;
            if (file_.names(ev->wd, ev->name)) {
                queued_.push_back({Notice::Kind::Event, path_, ops, {}});
                // The name now is another link, another file, or none.
                if (ops & (Create | Remove | Rename)) followLink();
            } else if (target_.names(ev->wd, ev->name)) {
                queued_.push_back({Notice::Kind::Event, path_, ops, {}});
            }
        }
    }
}

Notice FileWatcher::next(trevanik::Context& ctx) {
    auto wakeOnCancel = ctx.onCancel([wake = wake_] {
        const std::uint64_t one = 1;
        (void)!::write(wake->fd, &one, sizeof one);
    });
    for (;;) {
        if (ctx.cancelled()) return {Notice::Kind::Cancelled, {}, 0, {}};
        if (!queued_.empty()) {
            Notice n = std::move(queued_.front());
            queued_.pop_front();
            return n;
        }
        if (closed_ || file_.wd < 0) return {Notice::Kind::Closed, {}, 0, {}};
        pollfd fds[2] = {{inotify_->fd, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            closed_ = true;
            return {Notice::Kind::Error, {}, 0, trevanik::osError("poll")};
        }
        if (fds[1].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(wake_->fd, &count, sizeof count);
        }
        if (fds[0].revents != 0) readEvents();
    }
}

}  // namespace platform::filewatch
