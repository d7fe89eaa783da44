// Change notifications for one file. The file's folder is watched (inotify), so rename-saves and
// a file that only appears later are seen; a blocked wait wakes when its context ends.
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
    // watched; the file itself need not exist.
    trevanik::Status add(const std::string& filePath);

    // Blocks until the next notice about the file. Call from one thread at a time.
    Notice next(trevanik::Context& ctx);

  private:
    struct Fd;
    FileWatcher(std::shared_ptr<Fd> inotify, std::shared_ptr<Fd> wake);
    void readEvents();

    std::shared_ptr<Fd> inotify_;
    // Shared with cancellation callbacks, which may still run after next() returned.
    std::shared_ptr<Fd> wake_;
    int wd_ = -1;
    std::string path_;
    std::string name_;
    bool closed_ = false;
    std::deque<Notice> queued_;
};

}  // namespace platform::filewatch
