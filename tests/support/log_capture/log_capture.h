// A logger whose every line (DEBUG and up) goes to a file of its own, for tests that check what a
// component logged; lines that clients set off are never held back.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "backend/logger/logger.h"
#include "tests/support/temp_dir/temp_dir.h"

namespace trevanik::testing {

class LogCapture {
  private:
    TempDir dir_;  // made before the logger, removed after it is closed

  public:
    // Lines at consoleLevel and up are printed as well, so that they show with a failing test.
    explicit LogCapture(logger::Level consoleLevel = logger::Level::Error);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    logger::LoggerPtr log;

    std::string text() const;
    std::vector<std::string> lines() const;
    // How many lines hold the piece, or every one of the pieces.
    std::size_t count(std::string_view piece) const;
    std::size_t count(std::initializer_list<std::string_view> pieces) const;
    bool contains(std::string_view piece) const { return count(piece) > 0; }
    // Until count(piece) reaches times; false when the time runs out first.
    bool waitFor(std::string_view piece, std::size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    std::string path_;
};

}  // namespace trevanik::testing
