// The console log: one line per message, errors on standard error, the rest on standard output.
// A page run's steps go to standard error too, in the form of base/step_line.h, so that whoever
// keeps only that stream (trevanik's previews) can tell where a run that takes too long is.
#pragma once

#include <string>

namespace parvolet {

enum class LogLevel { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

class ConsoleLog {
  public:
    static void debug(const std::string& message);
    static void info(const std::string& message);
    static void warn(const std::string& message);
    static void error(const std::string& message);
    // The step the run has come to and what it waits for there, in a line of its own.
    static void step(const std::string& message);
    static void log(LogLevel level, const std::string& message);
    static std::string levelName(LogLevel level);
};

}  // namespace parvolet
