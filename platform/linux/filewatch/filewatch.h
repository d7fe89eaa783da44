// Change notifications for one file. The file's folder is watched (inotify), so rename-saves and
// a file that only appears later are seen; a blocked wait wakes when its context ends. When the
// file's name is a symbolic link, its target's folder is watched as well, and changes of the
// target are told as changes of the file; a link that is pointed elsewhere is followed anew.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"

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
        Event,      // `path` and `ops` are set
        Error,      // `error` is set; watching goes on
        Closed,     // the folder's watch is gone (folder removed or moved); final
        Cancelled,  // the context given to next() ended
    };
    Kind kind = Kind::Closed;
    std::string path;
    unsigned ops = 0;
    trevanik::Error error;
};

class FileWatcher {
  public:
    static trevanik::Result<std::unique_ptr<FileWatcher>> create();
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches the one file `filePath` (replacing an earlier one). Fails when its folder cannot be
    // watched; the file itself, and a link's target, need not exist.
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

    FileWatcher(std::shared_ptr<Fd> inotify, std::shared_ptr<Fd> wake);
    void readEvents();
    // Watches the folder of what the link at path_ points to now; none when it is no link.
    void followLink();
    void dropTarget();

    std::shared_ptr<Fd> inotify_;
    // Shared with cancellation callbacks, which may still run after next() returned.
    std::shared_ptr<Fd> wake_;
    Watch file_;    // the file's own name, a link or not; its folder's end ends the watch
    Watch target_;  // the final target when the name is a link
    std::string path_;
    bool closed_ = false;
    std::deque<Notice> queued_;
};

}  // namespace platform::filewatch
