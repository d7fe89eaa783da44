// A log file writer that rotates by size into time-stamped, gzip-compressed backups.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/logger/handler.h"

namespace trevanik::logger {

struct RotationSettings {
    std::uint64_t maxBytes = 10ull * 1024 * 1024;  // rotate before a write that would exceed this
    int maxBackups = 3;
    std::chrono::hours maxAge{7 * 24};
    bool compress = true;
    bool localTimeNames = true;
};

// Opens the file at its first write (creating missing folders) and appends to an existing file.
std::shared_ptr<LogWriter> newRotatingWriter(const std::string& path, RotationSettings settings = {});

// A writer that accepts and drops everything.
std::shared_ptr<LogWriter> newDiscardWriter();

}  // namespace trevanik::logger
