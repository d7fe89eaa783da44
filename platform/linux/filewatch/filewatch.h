// Change notifications for one file. The file's folder is watched (inotify), so rename-saves and
// a file that only appears later are seen; a blocked wait wakes when its context ends. Symbolic
// links on the way to the file (at its name, in a chain of links, in place of a folder) are
// followed: the folder of each link is watched as well as the folder where the file really is,
// changes there are told as changes of the file, and when a link on the way is pointed elsewhere
// the way is followed anew. So it is when a watched folder goes (removed, or moved away as a
// folder swap does), and, at the next look (once a `recheck` period), when the way changed where
// no watch sees it (a folder higher up swapped, a circle of links broken): the watch never ends
// while the path can change. Whenever the path then names another file than before, that is told
// as a creation of the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/linux/filewatch/follow_links.h"

namespace platform::filewatch {

// What happened to the file; one notice can carry several.
enum Op : unsigned {
    Create = 1u << 0,  // appeared under its name: created, or renamed over the old file
    Write = 1u << 1,   // a writer that had it open for writing closed it
    Remove = 1u << 2,
    Rename = 1u << 3,  // moved away from its name
    Chmod = 1u << 4,
};

struct Notice {
    enum class Kind {
        Event,  // `path` and `ops` are set
        // `error` is set: the way leads into a folder that is not there (yet), as while a folder
        // is swapped; the nearest folder above it that is there is watched for it.
        Missing,
        Error,      // `error` is set: a part of the way is not watched; watching goes on
        Closed,     // the watch itself failed (reading the system's notifications); final
        Cancelled,  // the context given to next() ended
    };
    Kind kind = Kind::Closed;
    std::string path;
    unsigned ops = 0;
    trevanik::Error error;
};

class FileWatcher {
  public:
    static trevanik::Result<std::unique_ptr<FileWatcher>> create(
        std::chrono::milliseconds recheck = std::chrono::seconds(1));
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches the one file `filePath` (replacing an earlier one). Fails only for a path that names
    // no file; the file, its folder and a link's target need not exist. Where the way leads into a
    // folder that is not there, the nearest folder above it that is there is watched for it, and
    // a Missing notice says so (an Error notice when there is none to watch).
    trevanik::Status add(const std::string& filePath);

    // Blocks until the next notice about the file. Call from one thread at a time.
    Notice next(trevanik::Context& ctx);

  private:
    struct Fd;
    // A watched folder and the one name in it that matters.
    struct Watch {
        int wd = -1;
        std::string name;
        bool names(int wd, const char* name) const;
    };

    // What is on the way to the file: a device and an inode.
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const Identity&) const = default;
    };
    // The way the path leads, as far as it can be followed, with the folders that hold its links
    // and the file.
    struct Way {
        bool followed = false;  // false: a circle of links, or a name that cannot be looked at
        trevanik::Error error;  // why not
        LinkChain chain;
        std::vector<std::optional<Identity>> folders;  // none: not there
        bool operator==(const Way& other) const;
    };

    FileWatcher(std::shared_ptr<Fd> inotify, std::shared_ptr<Fd> wake,
                std::chrono::milliseconds recheck);
    void readEvents();
    Way lookAtWay() const;
    // Watches the way the path leads now: every link on it and the file. When the way cannot be
    // followed (a circle of links), what is watched stays, so that a change there tries again.
    void follow();
    void followOnce();
    // The next look: follows the way anew when it changed since it was watched, or was not all
    // watched.
    void recheck();
    // Tells a creation when the path names another file now than the one last told of, unless
    // the notice just queued told it already.
    void noteNamed(bool told);
    // An Error (or Missing) notice, unless it repeats the last one while the way is not all
    // watched.
    void queueError(trevanik::Error error, Notice::Kind kind = Notice::Kind::Error);
    // The folder of `filePath`, watched for its name; where the folder is not there, the nearest
    // folder above it that is, for the name that leads down to it (ownFolder false).
    Watch watchFile(const std::string& filePath, bool& ownFolder);
    Watch watchName(const std::string& dir, const std::string& name);
    bool onTheWay(int wd, const char* name) const;
    bool watches(int wd) const;
    void unwatch(int wd);
    void unwatchAll();

    std::shared_ptr<Fd> inotify_;
    // Shared with cancellation callbacks, which may still run after next() returned.
    std::shared_ptr<Fd> wake_;
    const std::chrono::milliseconds recheck_;
    std::chrono::steady_clock::time_point nextLook_;
    std::vector<Watch> links_;       // every link on the way to the file, in the order followed
    Watch file_;                     // the file where it really is
    int anchor_ = -1;                // the folder where the way begins
    Way way_;                        // what links_ and file_ watch
    bool complete_ = false;          // every folder of way_ is watched
    std::optional<Identity> named_;  // the file the path named when last told of; none: no file
    std::string lastError_;          // the last Error or Missing notice while the way is not all
                                     // watched
    std::string path_;
    bool closed_ = false;
    std::deque<Notice> queued_;
};

}  // namespace platform::filewatch
