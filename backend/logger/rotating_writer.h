// A log file writer that rotates by size into time-stamped, gzip-compressed backups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/gotime.h"
#include "backend/logger/handler.h"

namespace trevanik::logger {

struct RotationSettings {
    std::uint64_t maxBytes = 10ull * 1024 * 1024;  // rotate before a write that would exceed this
    int maxBackups = 3;                            // 0: keep any number
    std::chrono::hours maxAge{7 * 24};             // 0: keep any age
    bool compress = true;
    bool localTimeNames = true;
    std::function<GoTime()> now = [] { return GoTime::now(); };
};

// Opens the file at its first write (creating missing folders) and appends to an existing file.
// A write that would make the file larger than maxBytes first renames it to
// "<name>-<2006-01-02T15-04-05.000><.ext>" and starts a new one. Backups are pruned (count, age)
// and compressed to "<backup>.gz" on a thread of the writer's own, so writers never wait for it.
// Each write is in the file whole or not at all. Close only closes the current file; a later
// write reopens it.
class RotatingWriter : public LogWriter {
  public:
    RotatingWriter(std::string path, RotationSettings settings);
    ~RotatingWriter() override;
    RotatingWriter(const RotatingWriter&) = delete;
    RotatingWriter& operator=(const RotatingWriter&) = delete;

    Status Write(std::string_view bytes) override;
    Status Close() override;

    // Blocks until the backups are pruned and compressed as of the last rotation or opening.
    void waitForMill();

  private:
    Status openExistingOrNew(std::uint64_t writeLen);
    Status openNew();
    Status rotate();
    void takeBack(std::uint64_t written);
    std::string stampOf(const GoTime& t) const;
    std::string backupName(const GoTime& t) const;
    void requestMill();
    void millLoop();
    void millOnce();

    const std::string path_;
    const RotationSettings settings_;

    std::mutex mu_;  // the open file
    int fd_ = -1;
    std::uint64_t size_ = 0;

    std::mutex millMu_;
    std::condition_variable millCv_;
    bool millPending_ = false;
    bool millRunning_ = false;
    bool millStop_ = false;
    std::thread millThread_;
};

std::shared_ptr<LogWriter> newRotatingWriter(const std::string& path,
                                             RotationSettings settings = {});

// A writer that accepts and drops everything.
std::shared_ptr<LogWriter> newDiscardWriter();

}  // namespace trevanik::logger
