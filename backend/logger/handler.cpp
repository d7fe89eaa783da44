#include "backend/logger/handler.h"

#include <fmt/format.h>

#include "backend/base/console.h"
#include "backend/base/go_json.h"

namespace trevanik::logger {

const char* levelName(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string valueText(const Value& value) {
    struct Visitor {
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(std::uint64_t v) const { return std::to_string(v); }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(double v) const { return formatFloat64(v); }
        std::string operator()(Duration d) const { return durationString(d); }
        std::string operator()(const trevanik::Error& e) const { return e.text(); }
        std::string operator()(const std::vector<std::string>& list) const {
            return "[" + fmt::format("{}", fmt::join(list, " ")) + "]";
        }
    };
    return std::visit(Visitor{}, value);
}

namespace {

bool levelEnabled(Level handlerLevel, Level level) {
    return static_cast<int>(level) >= static_cast<int>(handlerLevel);
}

std::vector<Attr> joined(const std::vector<Attr>& a, const std::vector<Attr>& b) {
    std::vector<Attr> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

const std::string* moduleOf(const std::vector<Attr>& attrs) {
    for (const auto& a : attrs) {
        if (a.key == "module") {
            if (const auto* s = std::get_if<std::string>(&a.value)) return s;
        }
    }
    return nullptr;
}

}  // namespace

ConsoleLogHandler::ConsoleLogHandler(Level level, LineSink sink)
    : level_(level), sink_(std::move(sink)) {
    if (!sink_) sink_ = [](std::string_view line) { writeConsoleLine(Stream::Out, line); };
}

bool ConsoleLogHandler::Enabled(Level level) const {
    return levelEnabled(level_, level);
}

Status ConsoleLogHandler::Handle(const Record& r) {
    std::string module;
    const std::string* m = moduleOf(attrs_);
    if (m == nullptr || m->empty()) m = moduleOf(r.attrs);
    if (m != nullptr) module = *m;
    std::string line =
        fmt::format("[{}] {} [{}]: {}", formatClock(r.time), levelName(r.level), module, r.message);
    for (const std::vector<Attr>* list :
         {&r.attrs, static_cast<const std::vector<Attr>*>(&attrs_)}) {
        for (const auto& a : *list) {
            if (a.key == "module") continue;
            line += fmt::format(" {}={}", a.key, valueText(a.value));
        }
    }
    sink_(line);
    return {};
}

std::shared_ptr<Handler> ConsoleLogHandler::WithAttrs(const std::vector<Attr>& attrs) {
    if (attrs.empty()) return shared_from_this();
    auto h = std::make_shared<ConsoleLogHandler>(level_, sink_);
    h->attrs_ = joined(attrs_, attrs);
    h->groups_ = groups_;
    return h;
}

std::shared_ptr<Handler> ConsoleLogHandler::WithGroup(const std::string& name) {
    if (name.empty()) return shared_from_this();
    auto h = std::make_shared<ConsoleLogHandler>(level_, sink_);
    h->attrs_ = attrs_;
    h->groups_ = groups_;
    h->groups_.push_back(name);
    return h;
}

GuiLogHandler::GuiLogHandler(Level level, std::function<void(std::string)> fn)
    : level_(level), addLogMessageFunc_(std::move(fn)) {}

bool GuiLogHandler::Enabled(Level level) const {
    return levelEnabled(level_, level);
}

Status GuiLogHandler::Handle(const Record& r) {
    if (!addLogMessageFunc_) return {};
    std::string line = fmt::format("[{}]: {}", formatClock(r.time), r.message);
    for (const auto& a : r.attrs) {
        if (a.key == "module") continue;
        line += fmt::format(" {}={}", a.key, valueText(a.value));
    }
    addLogMessageFunc_(std::move(line));
    return {};
}

std::shared_ptr<Handler> GuiLogHandler::WithAttrs(const std::vector<Attr>& attrs) {
    if (attrs.empty()) return shared_from_this();
    auto h = std::make_shared<GuiLogHandler>(level_, addLogMessageFunc_);
    h->attrs_ = joined(attrs_, attrs);
    h->groups_ = groups_;
    return h;
}

std::shared_ptr<Handler> GuiLogHandler::WithGroup(const std::string& name) {
    if (name.empty()) return shared_from_this();
    auto h = std::make_shared<GuiLogHandler>(level_, addLogMessageFunc_);
    h->attrs_ = attrs_;
    h->groups_ = groups_;
    h->groups_.push_back(name);
    return h;
}

FileLogHandler::FileLogHandler(Level level, std::shared_ptr<LogWriter> writer)
    : level_(level), writer_(std::move(writer)) {}

bool FileLogHandler::Enabled(Level level) const {
    return levelEnabled(level_, level);
}

Status FileLogHandler::Handle(const Record& r) {
    std::string line =
        fmt::format("{} [{}] {}", formatFileStamp(r.time), levelName(r.level), r.message);
    for (const std::vector<Attr>* list :
         {static_cast<const std::vector<Attr>*>(&attrs_), &r.attrs}) {
        for (const auto& a : *list) line += fmt::format(" {}={}", a.key, valueText(a.value));
    }
    line += '\n';
    std::lock_guard lock(mu_);
    return writer_->Write(line);
}

std::shared_ptr<Handler> FileLogHandler::WithAttrs(const std::vector<Attr>& attrs) {
    if (attrs.empty()) return shared_from_this();
    auto h = std::make_shared<FileLogHandler>(level_, writer_);
    h->attrs_ = joined(attrs_, attrs);
    h->groups_ = groups_;
    return h;
}

std::shared_ptr<Handler> FileLogHandler::WithGroup(const std::string& name) {
    if (name.empty()) return shared_from_this();
    auto h = std::make_shared<FileLogHandler>(level_, writer_);
    h->attrs_ = attrs_;
    h->groups_ = groups_;
    h->groups_.push_back(name);
    return h;
}

}  // namespace trevanik::logger
