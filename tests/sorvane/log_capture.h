// Captures the capture layer's log lines, at every level, for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sorvane/pkg/logging/logging.h"

namespace sorvane::testing {

class LogCapture {
  public:
    // Both settings are global: Debug lets every level through, and the sink appends each line
    // under mu_ because lines may arrive from other threads while the test reads them.
    LogCapture() {
        logging::SetLevel(logging::Level::Debug);
        logging::SetOutput([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    // Resets to no output and level Error, not to whatever was set before this capture.
    ~LogCapture() {
        logging::SetOutput({});
        logging::SetLevel(logging::Level::Error);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    bool has(const std::string& part) {
        for (const auto& l : lines()) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace sorvane::testing
