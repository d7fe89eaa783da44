// A log-file writer that says when its lines stop reaching the file and when they reach it again,
// so that a full disk does not lose lines in silence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/logger/handler.h"

namespace trevanik::logger {

// Receives the writer's own notices. It must not write to the file the notices are about.
using NoticeSink = std::function<void(const Record&)>;

struct ReportingOptions {
    using Clock = std::chrono::steady_clock;
    // The writes failed from the start (the caller has said so): lostLines starts at one.
    bool failingAtStart = false;
    // Bytes free on the file's disk, none when unknown; empty: asked of the file system.
    std::function<std::optional<std::uint64_t>()> freeBytes;
    std::function<Clock::time_point()> now;  // empty: the steady clock
};

class ReportingWriter : public LogWriter {
  public:
    // Free room on a disk that counts as room again: more than the few bytes a file's last page
    // may have left, into which a short line still fits on a full disk.
    static constexpr std::uint64_t kRoomBytes = 64 * 1024;

    ReportingWriter(std::shared_ptr<LogWriter> file, std::string path, NoticeSink notice,
                    ReportingOptions options = {});

    // One ERROR notice at the first write that fails, one WARN notice with the count of lost
    // lines once writes work again and the disk has room (or a minute has passed without a
    // failure): a short line that fits into a full disk's last bytes does not end the episode.
    // The WARN comes no sooner than a minute after its ERROR, so that a disk whose free space
    // swings back and forth gets at most one pair a minute, the WARN counting every line lost
    // since the ERROR.
    Status Write(std::string_view bytes) override;
    Status Close() override;

  private:
    bool roomAgain(ReportingOptions::Clock::time_point now) const;

    const std::shared_ptr<LogWriter> file_;
    const std::string path_;
    const NoticeSink notice_;
    const ReportingOptions options_;

    std::mutex mu_;  // orders the writes with the notices about them
    bool failing_ = false;
    std::uint64_t lost_ = 0;
    ReportingOptions::Clock::time_point lastFailure_;
    ReportingOptions::Clock::time_point failingSince_;  // when the ERROR notice was told
};

}  // namespace trevanik::logger
