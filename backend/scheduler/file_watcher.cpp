#include "backend/scheduler/file_watcher.h"

#include "backend/scheduler/schedule_file.h"
#include "backend/scheduler/schedule_json.h"
#include "platform/linux/filewatch/filewatch.h"

namespace trevanik::scheduler {

namespace fw = platform::filewatch;

ScheduleFileWatcher::ScheduleFileWatcher(logger::LoggerPtr log, std::string filePath,
                                         std::function<void()> onChange, const ContextPtr& parent)
    : log_(std::move(log)),
      filePath_(std::move(filePath)),
      onChange_(std::move(onChange)),
      ctx_(parent->child()) {}

void ScheduleFileWatcher::stop() {
    ctx_->cancel();
}

void ScheduleFileWatcher::start() {
    auto created = fw::FileWatcher::create();
    if (!created) {
        log_->Error("Failed to create file watcher", "error", created.error());
        return;
    }
    std::unique_ptr<fw::FileWatcher> watcher = std::move(created).value();
    // The folder is watched, so a file that does not exist yet is seen once it is written.
    if (Status st = watcher->add(filePath_); !st) {
        log_->Error("Failed to watch file", "path", filePath_, "error", st.error());
    } else {
        log_->Debug("Watching schedule file for changes", "path", filePath_);
        for (bool running = true; running;) {
            fw::Notice n = watcher->next(*ctx_);
            switch (n.kind) {
                case fw::Notice::Kind::Cancelled:
                    log_->Debug("File watcher stopping");
                    running = false;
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
    watcher.reset();
    log_->Debug("File watcher cleanup complete");
}

void ScheduleFileWatcher::processFileEvent(const std::string& path) {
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
