// The console log: one line per message, errors on standard error, the rest on standard output.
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
    static void log(LogLevel level, const std::string& message);
    static std::string levelName(LogLevel level);
};

}  // namespace parvolet
