#include "platform/linux/filewatch/filewatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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

FileWatcher::FileWatcher(std::shared_ptr<Fd> inotify, std::shared_ptr<Fd> wake,
                         std::chrono::milliseconds recheck)
    : inotify_(std::move(inotify)), wake_(std::move(wake)), recheck_(recheck) {}

FileWatcher::~FileWatcher() = default;

trevanik::Result<std::unique_ptr<FileWatcher>> FileWatcher::create(
    std::chrono::milliseconds recheck) {
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) return trevanik::osError("inotify_init1");
    auto inotify = std::make_shared<Fd>(in);
    int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ev < 0) return trevanik::osError("eventfd");
    auto wake = std::make_shared<Fd>(ev);
    return std::unique_ptr<FileWatcher>(
        new FileWatcher(std::move(inotify), std::move(wake), recheck));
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

std::string folderOf(const std::string& filePath) {
    const std::filesystem::path p(filePath);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

}  // namespace

bool FileWatcher::Way::operator==(const Way& other) const {
    if (followed != other.followed) return false;
    return !followed || (chain.real == other.chain.real && chain.links == other.chain.links &&
                         folders == other.folders);
}

namespace {

// What the path names, links followed; none when nothing is there.
template <class Identity>
std::optional<Identity> identityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

bool FileWatcher::Watch::names(int eventWd, const char* eventName) const {
    return wd >= 0 && wd == eventWd && name == eventName;
}

trevanik::Status FileWatcher::add(const std::string& filePath) {
    std::string dir, name;
    if (!splitPath(filePath, dir, name)) return Error("not a file path: " + filePath);
    unwatchAll();
    path_ = filePath;
    closed_ = false;
    queued_.clear();
    lastError_.clear();
    follow();
    named_ = identityOf<Identity>(path_);
    nextLook_ = std::chrono::steady_clock::now() + recheck_;
    return {};
}

void FileWatcher::unwatch(int wd) {
    inotify_rm_watch(inotify_->fd, wd);
    for (auto& link : links_) {
        if (link.wd == wd) link.wd = -1;
    }
    if (file_.wd == wd) file_.wd = -1;
    if (anchor_ == wd) anchor_ = -1;
    complete_ = false;
}

void FileWatcher::unwatchAll() {
    for (const auto& link : links_) {
        if (link.wd >= 0) inotify_rm_watch(inotify_->fd, link.wd);
    }
    if (file_.wd >= 0) inotify_rm_watch(inotify_->fd, file_.wd);
    links_.clear();
    file_ = {};
    anchor_ = -1;
    complete_ = false;
    way_ = {};
}

void FileWatcher::queueError(Error error, Notice::Kind kind) {
    std::string text = error.text();
    if (text == lastError_) return;
    lastError_ = std::move(text);
    queued_.push_back({kind, {}, 0, std::move(error)});
}

FileWatcher::Watch FileWatcher::watchName(const std::string& dir, const std::string& name) {
    const int wd = inotify_add_watch(inotify_->fd, dir.c_str(), kFolderMask);
    if (wd < 0) queueError(trevanik::osError("watch folder " + dir));
    return {wd, name};
}

FileWatcher::Watch FileWatcher::watchFile(const std::string& filePath, bool& ownFolder) {
    ownFolder = false;
    std::string dir, name;
    if (!splitPath(filePath, dir, name)) return {};
    int wd = inotify_add_watch(inotify_->fd, dir.c_str(), kFolderMask);
    ownFolder = wd >= 0;
    if (wd >= 0) return {wd, name};
    const bool missing = errno == ENOENT;
    Error cause = trevanik::osError("watch folder " + dir);
    // The folder's appearance, under the name that leads down to it, is what can bring the file:
    // then the way is followed still, as it is while a folder is swapped.
    for (std::filesystem::path below(dir); missing;) {
        const std::filesystem::path above =
            below.has_parent_path() ? below.parent_path() : std::filesystem::path(".");
        if (above == below || below.filename().empty()) break;
        wd = inotify_add_watch(inotify_->fd, above.c_str(), kFolderMask);
        if (wd >= 0) {
            queueError(std::move(cause), Notice::Kind::Missing);
            return {wd, below.filename().string()};
        }
        if (errno != ENOENT) break;
        below = above;
    }
    queueError(std::move(cause));
    return {};
}

bool FileWatcher::onTheWay(int wd, const char* name) const {
    if (file_.names(wd, name)) return true;
    for (const auto& link : links_) {
        if (link.names(wd, name)) return true;
    }
    return false;
}

bool FileWatcher::watches(int wd) const {
    if (wd < 0) return false;
    if (file_.wd == wd) return true;
    for (const auto& link : links_) {
        if (link.wd == wd) return true;
    }
    return false;
}

FileWatcher::Way FileWatcher::lookAtWay() const {
    Way way;
    trevanik::Result<LinkChain> chain = resolveLinks(path_);
    if (!chain) {
        way.error = chain.error();
        return way;
    }
    way.followed = true;
    way.chain = std::move(chain).value();
    for (const auto& link : way.chain.links) {
        way.folders.push_back(identityOf<Identity>(folderOf(link)));
    }
    way.folders.push_back(identityOf<Identity>(folderOf(way.chain.real)));
    return way;
}

void FileWatcher::follow() {
    // A folder made between the failed watch of it and the watch of the folder above it is told
    // by no notice, and an edit of the file in it would go unseen: where the way was not all
    // watched and has changed since it was looked at, it is followed again. A few times at most:
    // the next look takes up a way that keeps changing.
    constexpr int kTries = 3;
    for (int tries = 0; tries < kTries; ++tries) {
        followOnce();
        if (complete_ || lookAtWay() == way_) return;
    }
}

void FileWatcher::followOnce() {
    Way way = lookAtWay();
    // The same way, all of it watched: a file removed or made anew where it was.
    if (way.followed && complete_ && way == way_) return;
    LinkChain chain;
    if (way.followed) {
        chain = way.chain;
    } else {
        queueError(way.error);
        if (anchor_ >= 0) {
            way_ = std::move(way);
            return;
        }
        // Nothing watched yet: the name itself, whose change may end the circle.
        chain = LinkChain{path_, {}};
    }
    std::vector<Watch> links;
    for (const auto& link : chain.links) {
        std::string dir, name;
        if (splitPath(link, dir, name)) links.push_back(watchName(dir, name));
    }
    bool fileFolder = false;
    Watch file = watchFile(chain.real, fileFolder);
    // The new watches are in place before the old ones go, so nothing in between is missed; a
    // folder on both ways keeps its watch.
    std::vector<Watch> old = std::move(links_);
    old.push_back(file_);
    links_ = std::move(links);
    file_ = std::move(file);
    for (const auto& w : old) {
        if (w.wd >= 0 && !watches(w.wd)) inotify_rm_watch(inotify_->fd, w.wd);
    }
    anchor_ = links_.empty() ? file_.wd : links_.front().wd;
    complete_ = fileFolder;
    for (const auto& w : links_) complete_ = complete_ && w.wd >= 0;
    if (complete_) lastError_.clear();
    way_ = std::move(way);
}

void FileWatcher::recheck() {
    if (!complete_ || !(lookAtWay() == way_)) follow();
    noteNamed(false);
}

void FileWatcher::noteNamed(bool told) {
    std::optional<Identity> now = identityOf<Identity>(path_);
    if (!told && now && now != named_) queued_.push_back({Notice::Kind::Event, path_, Create, {}});
    named_ = now;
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
                follow();
                noteNamed(true);
                continue;
            }
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                if (watches(ev->wd)) {
                    // A folder on the way went, or was moved away (a moved folder's watch would
                    // go on in its new place): the path leads elsewhere now, or nowhere yet.
                    unwatch(ev->wd);
                    follow();
                    noteNamed(false);
                }
                continue;
            }
            if (ev->len == 0) continue;
            const unsigned ops = opsOf(ev->mask);
            if (ops == 0) continue;
            if (onTheWay(ev->wd, ev->name)) {
                queued_.push_back({Notice::Kind::Event, path_, ops, {}});
                // The name now is another link, another file, or none. Following it may already
                // lead past names whose notices are still to come (a link removed and a folder
                // moved into its place at once): what the path names then is told here. After a
                // removal that is a new file even where it got the removed one's inode number.
                if (ops & (Create | Remove | Rename)) {
                    if (ops & (Remove | Rename)) named_.reset();
                    follow();
                    noteNamed((ops & Create) != 0);
                }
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
        if (closed_) return {Notice::Kind::Closed, {}, 0, {}};
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextLook_) {
            nextLook_ = now + recheck_;
            recheck();
            continue;
        }
        const auto untilLook =
            std::chrono::ceil<std::chrono::milliseconds>(nextLook_ - now).count();
        pollfd fds[2] = {{inotify_->fd, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(untilLook)) < 0) {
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
