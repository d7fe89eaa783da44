// The capture layer's own levelled logger: one scope per package ("sorvane",
// "sorvane/driver/microphone"). By default only errors are written, on standard error.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace sorvane::logging {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3, Disabled = 4 };

// Receives one finished line (no line end) of any scope.
using Output = std::function<void(std::string_view line)>;

// Process-wide settings shared by every scope. Either may be changed at any time from any thread;
// passing an empty Output restores standard error.
void SetLevel(Level level);
Level GetLevel();
void SetOutput(Output output);

class Logger {
  public:
    explicit Logger(std::string scope) : scope_(std::move(scope)) {}

    const std::string& scope() const { return scope_; }
    bool enabled(Level level) const { return level >= GetLevel() && level != Level::Disabled; }

    // Lines read "<scope> <LEVEL> <HH:MM:SS.mmm> <message>".
    template <class... Args>
    void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
        logf(Level::Debug, f, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Infof(fmt::format_string<Args...> f, Args&&... args) const {
        logf(Level::Info, f, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
        logf(Level::Warn, f, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
        logf(Level::Error, f, std::forward<Args>(args)...);
    }

    void write(Level level, std::string_view message) const;

  private:
    template <class... Args>
    void logf(Level level, fmt::format_string<Args...> f, Args&&... args) const {
        if (enabled(level)) write(level, fmt::format(f, std::forward<Args>(args)...));
    }

    std::string scope_;
};

// The logger of one scope.
Logger NewLogger(std::string scope);

}  // namespace sorvane::logging
