// The scheduler's watch on the schedule file: every finished write or re-creation of the file
// that holds valid JSON calls onChange, on the watcher's thread. Whatever happens to the path
// (folders swapped or removed, links pointed elsewhere), the watch goes on with the file the path
// names then, until stop().
#pragma once

#include <functional>
#include <string>

#include "backend/logger/logger.h"
#include "base/context.h"

namespace platform::filewatch {
class FileWatcher;
}

namespace trevanik::scheduler {

class ScheduleFileWatcher {
  public:
    // onSeen, when set, is called for every write or new file at the path before it is tested.
    ScheduleFileWatcher(logger::LoggerPtr log, std::string filePath, std::function<void()> onChange,
                        const ContextPtr& parent, std::function<void()> onSeen = {});

    // The watch loop; runs on the calling thread until stop() or the parent context ends.
    void start();
    void stop();

  private:
    // One watch until it fails or the context ends; `again`: a watch before it ended, so the file
    // is looked at first. False when watching is over.
    bool watch(platform::filewatch::FileWatcher& watcher, bool again);
    void processFileEvent(const std::string& path);
    bool validateJSON(const std::string& path);

    logger::LoggerPtr log_;
    std::string filePath_;
    std::function<void()> onChange_;
    std::function<void()> onSeen_;
    ContextPtr ctx_;
};

}  // namespace trevanik::scheduler
