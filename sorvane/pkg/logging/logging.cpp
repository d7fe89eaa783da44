/*
 * Keeps the process-wide log level and output sink, and formats each Logger line. The level is an
 * atomic that Logger::enabled reads without a lock. The sink is guarded by one mutex, taken by
 * both SetOutput and Logger::write, so replacing the sink never overlaps a line being written.
 * With no sink set, lines go to standard error.
 */
#include "sorvane/pkg/logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace sorvane::logging {

namespace {

std::atomic<Level> g_level{Level::Error};

// Function-local statics are built on their first call, so logging works before other files'
// static objects are initialised.
std::mutex& outputMutex() {
    static std::mutex mu;
    return mu;
}

Output& output() {
    static Output out;
    return out;
}

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::Disabled: break;
    }
    // Disabled and any value outside the enum get an empty name; enabled() never lets Disabled
    // reach write.
    return "";
}

std::string clockText() {
    auto now = std::chrono::system_clock::now();
    auto t = std::chrono::system_clock::to_time_t(now);
    // to_time_t drops fractions, so milliseconds come from the epoch count modulo 1000; 1234 ms
    // past a whole second prints ".234".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms.count());
}

}  // namespace

void SetLevel(Level level) {
    g_level.store(level);
}
Level GetLevel() {
    return g_level.load();
}

void SetOutput(Output out) {
    std::lock_guard lock(outputMutex());
    output() = std::move(out);
}

void Logger::write(Level level, std::string_view message) const {
    std::string line = fmt::format("{} {} {} {}", scope_, levelName(level), clockText(), message);
    std::lock_guard lock(outputMutex());
    // The sink runs while the mutex is held, so it must not log or call SetOutput itself.
    if (output()) {
        output()(line);
        return;
    }
    // One write per line so that lines of several threads never interleave.
    line += '\n';
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

Logger NewLogger(std::string scope) {
    return Logger(std::move(scope));
}

}  // namespace sorvane::logging
