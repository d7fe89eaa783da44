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

#include "base/gotime.h"
#include "base/result.h"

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

// The bytes the attributes add to a line, each as " key=value", quoted where a line quotes them.
std::size_t attrsBytes(const std::vector<Attr>& attrs);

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

// The attribute and group bookkeeping the three handlers share. A derived handler provides
// copyForChild(), a fresh handler with the same level and sink; WithAttrs and WithGroup fill in
// the rest.
template <class Derived>
class AttrHandler : public Handler, public std::enable_shared_from_this<Derived> {
  public:
    explicit AttrHandler(Level level) : level_(level) {}
    bool Enabled(Level level) const override {
        return static_cast<int>(level) >= static_cast<int>(level_);
    }
    std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) override {
        if (attrs.empty()) return this->shared_from_this();
        auto h = static_cast<const Derived&>(*this).copyForChild();
        h->attrs_ = attrs_;
        h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
        h->groups_ = groups_;
        return h;
    }
    std::shared_ptr<Handler> WithGroup(const std::string& name) override {
        if (name.empty()) return this->shared_from_this();
        auto h = static_cast<const Derived&>(*this).copyForChild();
        h->attrs_ = attrs_;
        h->groups_ = groups_;
        h->groups_.push_back(name);
        return h;
    }

  protected:
    Level level_;
    std::vector<Attr> attrs_;          // added by WithAttrs, in order
    std::vector<std::string> groups_;  // added by WithGroup; never shown
};

// Where formatted lines of a sink go.
using LineSink = std::function<void(std::string_view line)>;

class ConsoleLogHandler : public AttrHandler<ConsoleLogHandler> {
  public:
    // The sink receives each line without its newline; by default standard output.
    explicit ConsoleLogHandler(Level level, LineSink sink = {});
    Status Handle(const Record& record) override;
    std::shared_ptr<ConsoleLogHandler> copyForChild() const;

  private:
    LineSink sink_;
};

class GuiLogHandler : public AttrHandler<GuiLogHandler> {
  public:
    GuiLogHandler(Level level, std::function<void(std::string)> addLogMessageFunc);
    Status Handle(const Record& record) override;
    std::shared_ptr<GuiLogHandler> copyForChild() const;

  private:
    std::function<void(std::string)> addLogMessageFunc_;
};

// Where file lines go: the rotating file writer, or a writer that discards everything.
class LogWriter {
  public:
    virtual ~LogWriter() = default;
    virtual Status Write(std::string_view bytes) = 0;
    virtual Status Close() = 0;
};

class FileLogHandler : public AttrHandler<FileLogHandler> {
  public:
    // The bytes of the line written for a record of that level, message and attributes, its
    // newline included, less those of the handler's own attributes (attrsBytes of them): what
    // the file grows by, whatever the quoting of outside text makes of it.
    static std::size_t lineBytes(Level level, std::string_view message,
                                 const std::vector<Attr>& attrs);

    FileLogHandler(Level level, std::shared_ptr<LogWriter> writer);
    Status Handle(const Record& record) override;
    // Each copy orders only its own writes; the writer serialises all of them.
    std::shared_ptr<FileLogHandler> copyForChild() const;

  private:
    std::shared_ptr<LogWriter> writer_;
    std::mutex mu_;
};

}  // namespace trevanik::logger
