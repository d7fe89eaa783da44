#include "backend/scheduler/file_watcher.h"

#include <sys/stat.h>

#include "backend/scheduler/schedule_file.h"
#include "backend/scheduler/schedule_json.h"
#include "platform/linux/filewatch/filewatch.h"

namespace trevanik::scheduler {

namespace fw = platform::filewatch;

namespace {

// How long a watch that failed waits before it is made anew.
constexpr auto kRetryPause = std::chrono::seconds(1);

}  // namespace

ScheduleFileWatcher::ScheduleFileWatcher(logger::LoggerPtr log, std::string filePath,
                                         std::function<void()> onChange, const ContextPtr& parent,
                                         std::function<void()> onSeen)
    : log_(std::move(log)),
      filePath_(std::move(filePath)),
      onChange_(std::move(onChange)),
      onSeen_(std::move(onSeen)),
      ctx_(parent->child()) {}

void ScheduleFileWatcher::stop() {
    ctx_->cancel();
}

void ScheduleFileWatcher::start() {
    // The watch never ends while the scheduler runs: one that fails is made anew after a pause,
    // and then looks at the file, which may have changed unseen meanwhile.
    bool creationFailed = false;
    for (bool again = false; !ctx_->cancelled(); again = true) {
        auto created = fw::FileWatcher::create();
        if (created) {
            creationFailed = false;
            if (!watch(**created, again)) return;
        } else if (!creationFailed) {
            // Told once, not at every retry.
            log_->Error("Failed to create file watcher", "error", created.error());
            creationFailed = true;
        }
        if (ctx_->waitFor(kRetryPause)) return;
    }
}

bool ScheduleFileWatcher::watch(fw::FileWatcher& watcher, bool again) {
    bool goOn = true;
    if (Status st = watcher.add(filePath_); !st) {
        // Only a path that names no file fails here, which no retry mends.
        log_->Error("Failed to watch file", "path", filePath_, "error", st.error());
        goOn = false;
    } else {
        log_->Debug("Watching schedule file for changes", "path", filePath_);
        struct stat file {};
        if (again && ::stat(filePath_.c_str(), &file) == 0) processFileEvent(filePath_);
        for (bool running = true; running;) {
            fw::Notice n = watcher.next(*ctx_);
            switch (n.kind) {
                case fw::Notice::Kind::Cancelled:
                    log_->Debug("File watcher stopping");
                    running = false;
                    goOn = false;
                    break;
                case fw::Notice::Kind::Missing:
                    // A folder swapped or made anew: the watch goes on from the folder above.
                    log_->Debug("Schedule file's folder is not there, watching for it", "error",
                                n.error);
                    break;
                case fw::Notice::Kind::Error:
                    log_->Error("File watcher error", "error", n.error);
                    break;
                case fw::Notice::Kind::Closed:
                    log_->Warn("File watcher events channel closed");
                    running = false;
                    break;
                case fw::Notice::Kind::Event:
                    if (n.ops & (fw::Create | fw::Write)) processFileEvent(n.path);
                    break;
            }
        }
    }
    log_->Debug("File watcher cleanup complete");
    return goOn;
}

void ScheduleFileWatcher::processFileEvent(const std::string& path) {
    if (onSeen_) onSeen_();
    log_->ClientDebug({}, "Schedule file modified, validating", "file", path);
    if (validateJSON(path)) onChange_();
}

bool ScheduleFileWatcher::validateJSON(const std::string& path) {
    Result<std::string> content = readFile(path);
    if (!content) {
        log_->Error("Failed to read file for validation", "path", path, "error", content.error());
        return false;
    }
    if (Result<OrderedJson> parsed = parseJsonText(*content); !parsed) {
        log_->Warn("Invalid JSON detected, skipping reload", "path", path, "error", parsed.error());
        return false;
    }
    return true;
}

}  // namespace trevanik::scheduler
