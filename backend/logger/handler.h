// Structured-logging records and the handlers that format them for one sink each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "backend/base/gotime.h"
#include "backend/base/result.h"

namespace trevanik::logger {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
const char* levelName(Level level);

using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, double, Duration,
                           trevanik::Error, std::vector<std::string>>;

struct Attr {
    std::string key;
    Value value;
};

// Default text of a value: texts as they are, errors by message, durations like "1m30s".
std::string valueText(const Value& value);

template <class T>
Value toValue(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        return Value(std::in_place_type<bool>, v);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        return Value(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<D>) {
        return Value(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
        return Value(std::in_place_type<double>, static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
        return Value(std::in_place_type<std::string>, std::string(std::string_view(v)));
    } else if constexpr (std::is_same_v<D, trevanik::Error>) {
        return Value(std::in_place_type<trevanik::Error>, v);
    } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
        return Value(std::in_place_type<std::vector<std::string>>, v);
    } else {
        return Value(std::in_place_type<Duration>, std::chrono::duration_cast<Duration>(v));
    }
}

struct Record {
    GoTime time;
    Level level = Level::Info;
    std::string message;
    std::vector<Attr> attrs;
};

class Handler {
  public:
    virtual ~Handler() = default;
    virtual bool Enabled(Level level) const = 0;
    virtual Status Handle(const Record& record) = 0;
    virtual std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) = 0;
    virtual std::shared_ptr<Handler> WithGroup(const std::string& name) = 0;
};

// Where formatted lines of a sink go.
using LineSink = std::function<void(std::string_view line)>;

class ConsoleLogHandler : public Handler, public std::enable_shared_from_this<ConsoleLogHandler> {
  public:
    // The sink receives each line without its newline; by default standard output.
    explicit ConsoleLogHandler(Level level, LineSink sink = {});
    bool Enabled(Level level) const override;
    Status Handle(const Record& record) override;
    std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) override;
    std::shared_ptr<Handler> WithGroup(const std::string& name) override;

  private:
    Level level_;
    LineSink sink_;
    std::vector<Attr> attrs_;
    std::vector<std::string> groups_;
};

class GuiLogHandler : public Handler, public std::enable_shared_from_this<GuiLogHandler> {
  public:
    GuiLogHandler(Level level, std::function<void(std::string)> addLogMessageFunc);
    bool Enabled(Level level) const override;
    Status Handle(const Record& record) override;
    std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) override;
    std::shared_ptr<Handler> WithGroup(const std::string& name) override;

  private:
    Level level_;
    std::function<void(std::string)> addLogMessageFunc_;
    std::vector<Attr> attrs_;
    std::vector<std::string> groups_;
};

// Where file lines go: the rotating file writer, or a writer that discards everything.
class LogWriter {
  public:
    virtual ~LogWriter() = default;
    virtual Status Write(std::string_view bytes) = 0;
    virtual Status Close() = 0;
};

class FileLogHandler : public Handler, public std::enable_shared_from_this<FileLogHandler> {
  public:
    FileLogHandler(Level level, std::shared_ptr<LogWriter> writer);
    bool Enabled(Level level) const override;
    Status Handle(const Record& record) override;
    std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) override;
    std::shared_ptr<Handler> WithGroup(const std::string& name) override;

  private:
    Level level_;
    std::shared_ptr<LogWriter> writer_;
    std::mutex mu_;
    std::vector<Attr> attrs_;
    std::vector<std::string> groups_;
};

}  // namespace trevanik::logger
