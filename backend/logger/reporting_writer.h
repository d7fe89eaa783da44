// A log-file writer that says when its lines stop reaching the file and when they reach it again,
// so that a full disk does not lose lines in silence.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backend/logger/handler.h"

namespace trevanik::logger {

// Receives the writer's own notices. It must not write to the file the notices are about.
using NoticeSink = std::function<void(const Record&)>;

class ReportingWriter : public LogWriter {
  public:
    ReportingWriter(std::shared_ptr<LogWriter> file, std::string path, NoticeSink notice);

    // One ERROR notice at the first write that fails, one WARN notice with the count of lost
    // lines at the first that works again.
    Status Write(std::string_view bytes) override;
    Status Close() override;

  private:
    const std::shared_ptr<LogWriter> file_;
    const std::string path_;
    const NoticeSink notice_;

    std::mutex mu_;  // orders the writes with the notices about them
    bool failing_ = false;
    std::uint64_t lost_ = 0;
};

}  // namespace trevanik::logger
