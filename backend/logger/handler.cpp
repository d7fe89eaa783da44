/*
 * Turns a log record into one line of text for each of three sinks: the console, the activity log
 * and the log file. Each handler builds its line from the record's time, level, message and
 * attributes, plus the attributes it carries itself, in an order and with a set of fields of its
 * own. Every key and value goes through quoteIfUnsafe. FileLogHandler::lineBytes works out ahead
 * of time how long a file line will be, using the same formatting steps.
 */
#include "backend/logger/handler.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/go_json.h"

namespace trevanik::logger {

const char* levelName(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    // Reached only for a value outside the four named levels, which is then shown as INFO.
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
            // A list shows its items separated by spaces inside brackets, e.g. {"a","b"} gives "[a
            // b]".
            return "[" + fmt::format("{}", fmt::join(list, " ")) + "]";
        }
    };
    return std::visit(Visitor{}, value);
}

namespace {

const std::string* moduleOf(const std::vector<Attr>& attrs) {
    for (const auto& a : attrs) {
        if (a.key == "module") {
            // A "module" attribute whose value is not a string is passed over, and the search goes
            // on to the next one.
            if (const auto* s = std::get_if<std::string>(&a.value)) return s;
        }
    }
    return nullptr;
}

// " key=value"; a key or value that could break the line or steer a terminal is quoted, so that
// nobody can forge a line through what a browser or a peer sends.
void appendAttr(std::string& line, const Attr& a) {
    line += ' ';
    line += quoteIfUnsafe(a.key);
    line += '=';
    line += quoteIfUnsafe(valueText(a.value));
}

// "2006-01-02 15:04:05.000", as formatFileStamp writes it.
constexpr std::size_t kFileStampBytes = 23;

}  // namespace

std::size_t attrsBytes(const std::vector<Attr>& attrs) {
    std::string text;
    // Builds the text for real rather than estimating it, so quoting is counted exactly as the
    // lines count it.
    for (const auto& a : attrs) appendAttr(text, a);
    return text.size();
}

ConsoleLogHandler::ConsoleLogHandler(Level level, LineSink sink)
    : AttrHandler(level), sink_(std::move(sink)) {
    if (!sink_) sink_ = [](std::string_view line) { writeConsoleLine(Stream::Out, line); };
}

Status ConsoleLogHandler::Handle(const Record& r) {
    std::string module;
    const std::string* m = moduleOf(attrs_);
    // The handler's own module wins; the record's is used only when the handler has none or it is
    // empty.
    if (m == nullptr || m->empty()) m = moduleOf(r.attrs);
    if (m != nullptr) module = *m;
    std::string line = fmt::format("[{}] {} [{}]: {}", formatClock(r.time), levelName(r.level),
                                   quoteIfUnsafe(module), quoteIfUnsafe(r.message));
    // Record attributes come before the handler's own here, which is the reverse of the file line.
    for (const std::vector<Attr>* list :
         {&r.attrs, static_cast<const std::vector<Attr>*>(&attrs_)}) {
        for (const auto& a : *list) {
            // Skipped because the module already shows in brackets at the head of the line.
            if (a.key == "module") continue;
            appendAttr(line, a);
        }
    }
    sink_(line);
    return {};
}

GuiLogHandler::GuiLogHandler(Level level, std::function<void(std::string)> fn)
    : AttrHandler(level), addLogMessageFunc_(std::move(fn)) {}

Status GuiLogHandler::Handle(const Record& r) {
    // With no function set, every record is dropped and reported as a success.
    if (!addLogMessageFunc_) return {};
    std::string line = fmt::format("[{}]: {}", formatClock(r.time), quoteIfUnsafe(r.message));
    // Only the record's attributes are shown; the handler's own, module included, never reach this
    // line.
    for (const auto& a : r.attrs) {
        if (a.key == "module") continue;
        appendAttr(line, a);
    }
    addLogMessageFunc_(std::move(line));
    return {};
}

FileLogHandler::FileLogHandler(Level level, std::shared_ptr<LogWriter> writer)
    : AttrHandler(level), writer_(std::move(writer)) {}

Status FileLogHandler::Handle(const Record& r) {
    std::string line = fmt::format("{} [{}] {}", formatFileStamp(r.time), levelName(r.level),
                                   quoteIfUnsafe(r.message));
    for (const std::vector<Attr>* list :
         {static_cast<const std::vector<Attr>*>(&attrs_), &r.attrs}) {
        for (const auto& a : *list) appendAttr(line, a);
    }
    line += '\n';
    // Serialises the writes of this copy only.
    std::lock_guard lock(mu_);
    return writer_->Write(line);
}

std::size_t FileLogHandler::lineBytes(Level level, std::string_view message,
                                      const std::vector<Attr>& attrs) {
    // The head is stamp, " [", level and "] ", e.g. for INFO 23 + 4 + 4 = 31 bytes; the final 1 is
    // the newline.
    const std::size_t head = kFileStampBytes + std::string_view(" [] ").size() +
                             std::string_view(levelName(level)).size();
    return head + quoteIfUnsafe(std::string(message)).size() + attrsBytes(attrs) + 1;
}

std::shared_ptr<ConsoleLogHandler> ConsoleLogHandler::copyForChild() const {
    // Carries only level and sink; AttrHandler copies attributes and groups in afterwards.
    return std::make_shared<ConsoleLogHandler>(level_, sink_);
}

std::shared_ptr<GuiLogHandler> GuiLogHandler::copyForChild() const {
    return std::make_shared<GuiLogHandler>(level_, addLogMessageFunc_);
}

std::shared_ptr<FileLogHandler> FileLogHandler::copyForChild() const {
    // Shares the writer but gets a fresh mutex of its own.
    return std::make_shared<FileLogHandler>(level_, writer_);
}

}  // namespace trevanik::logger
