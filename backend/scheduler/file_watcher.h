// The scheduler's watch on the schedule file: every finished write or re-creation of the file
// that holds valid JSON calls onChange, on the watcher's thread.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "backend/logger/logger.h"

namespace trevanik::scheduler {

class ScheduleFileWatcher {
  public:
    ScheduleFileWatcher(logger::LoggerPtr log, std::string filePath, std::function<void()> onChange,
                        const ContextPtr& parent);

    // The watch loop; runs on the calling thread until stop() or the parent context ends.
    void start();
    void stop();

  private:
    void processFileEvent(const std::string& path);
    bool validateJSON(const std::string& path);

    logger::LoggerPtr log_;
    std::string filePath_;
    std::function<void()> onChange_;
    ContextPtr ctx_;
};

}  // namespace trevanik::scheduler
