// The program's one logger: structured lines to the console, an optional rotating log file and
// the status window's activity log.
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

#include "backend/logger/client_lines.h"
#include "backend/logger/handler.h"
#include "backend/logger/line_hold.h"
#include "base/gotime.h"
#include "base/rare_warning.h"
#include "base/result.h"

namespace trevanik::logger {

// Receives one finished activity-log line; must only post it and never block.
using AddLogMessageFunc = std::function<void(std::string)>;

// What tests change; the program keeps the defaults.
struct LoggerOptions {
    LineBudgetLimits clientLines;
    // The clock of the budget and of the log file's notices; empty: the steady clock.
    LineBudget::Now now;
};

class Logger {
  public:
    // The entry point passes DEBUG for all three levels and the configured log file path
    // (empty: no log file).
    static std::shared_ptr<Logger> NewLogger(AddLogMessageFunc addLogMessage, Level consoleLevel,
                                             Level guiLevel, Level fileLevel,
                                             const std::string& logFilePath,
                                             LoggerOptions options = {});

    // A logger whose lines also carry module=name.
    std::shared_ptr<Logger> WithModule(const std::string& name) const;
    // A logger whose lines the hold keeps back while one of its scopes is open.
    std::shared_ptr<Logger> HeldBy(std::shared_ptr<LineHold> hold) const;

    // Attributes follow the message as alternating keys and values:
    //   log->Info("Connected to OBS", "obsVersion", version, "attempt", 3);
    template <class... KV>
    void Debug(std::string_view msg, KV&&... kv) const {
        log(Level::Debug, msg, false, makeAttrs(std::forward<KV>(kv)...));
    }
    template <class... KV>
    void Info(std::string_view msg, KV&&... kv) const {
        log(Level::Info, msg, false, makeAttrs(std::forward<KV>(kv)...));
    }
    template <class... KV>
    void Warn(std::string_view msg, KV&&... kv) const {
        log(Level::Warn, msg, false, makeAttrs(std::forward<KV>(kv)...));
    }
    template <class... KV>
    void Error(std::string_view msg, KV&&... kv) const {
        log(Level::Error, msg, false, makeAttrs(std::forward<KV>(kv)...));
    }
    // A line that clients can set off again and again: written when the warning is due (the
    // first time, then at most once a minute), with "repeatsHeldBack" when lines were held back
    // since the last one. Its texts are cut as clientText cuts them.
    template <class... KV>
    void Rarely(Level level, RareWarning& warning, std::string_view msg, KV&&... kv) const {
        std::size_t times = 0;
        if (!warning.due(times)) return;
        std::vector<Attr> attrs = makeAttrs(std::forward<KV>(kv)...);
        cutTexts(attrs);
        if (times > 1) attrs.push_back({"repeatsHeldBack", toValue(times - 1)});
        log(level, msg, false, std::move(attrs));
    }
    // Lines that a client can set off at will (a connection, a message, a request), with who set
    // them off: their texts are cut as clientText cuts them, and they are held to the budget of
    // lines and bytes a minute, each address to its share. Lines beyond it are held back; what
    // was held back is said by address, in WARN lines with the first line logged after that
    // minute. They return false when the line was held back.
    //   log->ClientInfo({c->address, logger::ClientKind::Connection}, "WebSocket connected", ...);
    template <class... KV>
    bool ClientDebug(const ClientOf& from, std::string_view msg, KV&&... kv) const {
        return logClient(Level::Debug, from, msg, false, makeAttrs(std::forward<KV>(kv)...));
    }
    template <class... KV>
    bool ClientInfo(const ClientOf& from, std::string_view msg, KV&&... kv) const {
        return logClient(Level::Info, from, msg, false, makeAttrs(std::forward<KV>(kv)...));
    }
    template <class... KV>
    bool ClientWarn(const ClientOf& from, std::string_view msg, KV&&... kv) const {
        return logClient(Level::Warn, from, msg, false, makeAttrs(std::forward<KV>(kv)...));
    }
    template <class... KV>
    bool ClientError(const ClientOf& from, std::string_view msg, KV&&... kv) const {
        return logClient(Level::Error, from, msg, false, makeAttrs(std::forward<KV>(kv)...));
    }
    template <class... KV>
    bool ClientInfoGui(const ClientOf& from, std::string_view msg, KV&&... kv) const {
        return logClient(Level::Info, from, msg, true, makeAttrs(std::forward<KV>(kv)...));
    }
    // INFO for the operator: console, file and the activity log.
    template <class... KV>
    void InfoGui(std::string_view msg, KV&&... kv) const {
        log(Level::Info, msg, true, makeAttrs(std::forward<KV>(kv)...));
    }

    // Says how many client lines were held back, then closes the log file once; a later line
    // reopens and appends to it.
    Status Close();

    const std::string& logFilePath() const { return logFilePath_; }

  private:
    struct Shared;  // file closer and close guard, shared by WithModule copies
    Logger() = default;
    void log(Level level, std::string_view msg, bool toGui, std::vector<Attr> attrs) const;
    bool logClient(Level level, const ClientOf& from, std::string_view msg, bool toGui,
                   std::vector<Attr> attrs) const;
    void tellHeldBack(bool all) const;
    static void cutTexts(std::vector<Attr>& attrs);

    template <class... KV>
    static std::vector<Attr> makeAttrs(KV&&... kv) {
        std::vector<Value> values;
        values.reserve(sizeof...(kv));
        (values.push_back(toValue(std::forward<KV>(kv))), ...);
        return pairUp(std::move(values));
    }
    static std::vector<Attr> pairUp(std::vector<Value> values);

    std::shared_ptr<Handler> console_;
    std::shared_ptr<Handler> gui_;
    std::shared_ptr<Handler> file_;
    std::shared_ptr<Shared> shared_;
    Level level_ = Level::Info;
    std::string logFilePath_;
    std::size_t tagBytes_ = 0;  // what the module tags add to each file line
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace trevanik::logger
