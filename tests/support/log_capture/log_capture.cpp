#include "tests/support/log_capture/log_capture.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "tests/support/wait/poll_until.h"

namespace trevanik::testing {

LogCapture::LogCapture(logger::Level consoleLevel) : path_(dir_.file("test.log")) {
    // Tests count the lines their clients set off: none is held back here. The budget itself is
    // the logger's tests' to look at.
    logger::LoggerOptions options;
    options.clientLines = {SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX};
    log = logger::Logger::NewLogger({}, consoleLevel, logger::Level::Debug, logger::Level::Debug,
                                    path_, options);
}

LogCapture::~LogCapture() {
    (void)log->Close();
}

std::string LogCapture::text() const {
    return readFile(path_);
}

std::vector<std::string> LogCapture::lines() const {
    return readLines(path_);
}

std::size_t LogCapture::count(std::string_view piece) const {
    return count({piece});
}

std::size_t LogCapture::count(std::initializer_list<std::string_view> pieces) const {
    std::size_t n = 0;
    for (const auto& line : lines()) {
        n += std::all_of(pieces.begin(), pieces.end(),
                         [&](std::string_view p) { return line.find(p) != std::string::npos; });
    }
    return n;
}

bool LogCapture::waitFor(std::string_view piece, std::size_t times,
                         std::chrono::milliseconds timeout) const {
    // A file: nothing to wait on but the lines themselves.
    return pollFor([&] { return count(piece) >= times; }, timeout);
}

}  // namespace trevanik::testing
