#include "parvolet/console_log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/step_line.h"

namespace parvolet {

namespace {

// One write per line so that lines of different threads never interleave; the parent reads
// each line as it happens because nothing is buffered in between.
void writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console must not stop the run
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

// The local time as every line begins with it, "2026-01-02 03:04:05".
std::string localStamp() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    const size_t length = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(stamp, length);
}

// "[2026-01-02 03:04:05] [TAG  ] message\n".
std::string stampedLine(const std::string& tag, const std::string& message) {
    const std::string stamp = localStamp();
    std::string line;
    line.reserve(stamp.size() + message.size() + 12);
    line.append("[").append(stamp).append("] [").append(tag).append("] ");
    line.append(message).append("\n");
    return line;
}

}  // namespace

void ConsoleLog::debug(const std::string& message) {
    log(LogLevel::DEBUG, message);
}
void ConsoleLog::info(const std::string& message) {
    log(LogLevel::INFO, message);
}
void ConsoleLog::warn(const std::string& message) {
    log(LogLevel::WARN, message);
}
void ConsoleLog::error(const std::string& message) {
    log(LogLevel::ERROR, message);
}

void ConsoleLog::step(const std::string& message) {
    // Read by trevanik's previews, which keep these lines apart from the errors they show.
    writeAll(STDERR_FILENO, trevanik::stepLine(localStamp(), message));
}

void ConsoleLog::log(LogLevel level, const std::string& message) {
    if (level < LogLevel::INFO) return;
    writeAll(level == LogLevel::ERROR ? STDERR_FILENO : STDOUT_FILENO,
             stampedLine(levelName(level), message));
}

std::string ConsoleLog::levelName(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO ";
        case LogLevel::WARN: return "WARN ";
        case LogLevel::ERROR: return "ERROR";
    }
    return "UNKNOWN";
}

}  // namespace parvolet
