#include "backend/logger/logger.h"

#include "backend/logger/reporting_writer.h"
#include "backend/logger/rotating_writer.h"

namespace trevanik::logger {

struct Logger::Shared {
    explicit Shared(const LoggerOptions& options) : clientLines(options.clientLines, options.now) {}

    std::mutex mu;
    bool closed = false;
    std::shared_ptr<LogWriter> fileCloser;  // empty without a log file

    LineBudget clientLines;
    // Where the line about held-back client lines goes: console and file, as the logger's own.
    std::shared_ptr<Handler> console;
    std::shared_ptr<Handler> file;
};

std::shared_ptr<Logger> Logger::NewLogger(AddLogMessageFunc addLogMessage, Level consoleLevel,
                                          Level guiLevel, Level fileLevel,
                                          const std::string& logFilePath, LoggerOptions options) {
    std::shared_ptr<Logger> l(new Logger());
    l->console_ = std::make_shared<ConsoleLogHandler>(consoleLevel);
    l->gui_ = std::make_shared<GuiLogHandler>(guiLevel, std::move(addLogMessage));
    l->shared_ = std::make_shared<Shared>(options);
    l->logFilePath_ = logFilePath;
    // The logger's own lines (about the log file, about held-back client lines) name it.
    const std::vector<Attr> own{{"module", std::string("logger")}};
    l->shared_->console = l->console_->WithAttrs(own);
    std::shared_ptr<LogWriter> writer;
    if (!logFilePath.empty()) {
        auto rotating = newRotatingWriter(logFilePath);
        Status st = rotating->Write("File logging initialized.\n");
        if (!st.ok()) {
            Record r{GoTime::now(),
                     Level::Error,
                     "Failed to initialize file logging",
                     {{"path", logFilePath}, {"error", st.error()}}};
            if (l->shared_->console->Enabled(Level::Error)) (void)l->shared_->console->Handle(r);
        }
        // Notices about the file go to the console only, never to the file they are about. A
        // file that cannot be written at start (a full disk) is treated as one that fails later:
        // its lines are lost whole until it can be written again, and the console says so.
        auto toConsole = [console = l->shared_->console](const Record& r) {
            if (console->Enabled(r.level)) (void)console->Handle(r);
        };
        ReportingOptions reporting;
        reporting.failingAtStart = !st.ok();
        reporting.now = options.now;
        writer = std::make_shared<ReportingWriter>(rotating, logFilePath, toConsole,
                                                   std::move(reporting));
        l->shared_->fileCloser = rotating;
    }
    if (!writer) writer = newDiscardWriter();
    l->file_ = std::make_shared<FileLogHandler>(fileLevel, writer);
    l->shared_->file = l->file_->WithAttrs(own);
    return l;
}

std::shared_ptr<Logger> Logger::WithModule(const std::string& name) const {
    std::shared_ptr<Logger> l(new Logger(*this));
    std::vector<Attr> attrs{{"module", name}};
    l->console_ = console_->WithAttrs(attrs);
    l->gui_ = gui_->WithAttrs(attrs);
    l->file_ = file_->WithAttrs(attrs);
    l->tagBytes_ += attrsBytes(attrs);
    return l;
}

std::shared_ptr<Logger> Logger::HeldBy(std::shared_ptr<LineHold> hold) const {
    std::shared_ptr<Logger> l(new Logger(*this));
    l->console_ = heldHandler(console_, hold);
    l->gui_ = heldHandler(gui_, hold);
    l->file_ = heldHandler(file_, std::move(hold));
    return l;
}

std::vector<Attr> Logger::pairUp(std::vector<Value> values) {
    std::vector<Attr> attrs;
    for (std::size_t i = 0; i < values.size(); i += 2) {
        if (i + 1 >= values.size()) {
            attrs.push_back({"!BADKEY", std::move(values[i])});
            break;
        }
        if (const auto* key = std::get_if<std::string>(&values[i])) {
            attrs.push_back({*key, std::move(values[i + 1])});
        } else {
            attrs.push_back({"!BADKEY", std::move(values[i])});
            --i;  // the value after a bad key starts the next pair
        }
    }
    return attrs;
}

void Logger::log(Level level, std::string_view msg, bool toGui, std::vector<Attr> attrs) const {
    tellHeldBack(false);
    Record r{GoTime::now(), level, std::string(msg), std::move(attrs)};
    if (console_->Enabled(level)) (void)console_->Handle(r);
    if (file_->Enabled(level)) (void)file_->Handle(r);
    if (toGui && gui_->Enabled(level)) (void)gui_->Handle(r);
}

void Logger::cutTexts(std::vector<Attr>& attrs) {
    for (auto& a : attrs) {
        if (auto* text = std::get_if<std::string>(&a.value)) {
            if (text->size() > kClientTextBytes) *text = clientText(*text);
        } else if (auto* error = std::get_if<trevanik::Error>(&a.value)) {
            const std::string errorText = error->text();
            if (errorText.size() > kClientTextBytes) a.value = clientText(errorText);
        } else if (auto* list = std::get_if<std::vector<std::string>>(&a.value)) {
            for (auto& item : *list) {
                if (item.size() > kClientTextBytes) item = clientText(item);
            }
        }
    }
}

bool Logger::logClient(Level level, const ClientOf& from, std::string_view msg, bool toGui,
                       std::vector<Attr> attrs) const {
    const bool anySink =
        console_->Enabled(level) || file_->Enabled(level) || (toGui && gui_->Enabled(level));
    if (!anySink) return true;
    cutTexts(attrs);
    // The file's bytes, the longest form of the line: a client's byte that the line shows
    // escaped counts as the four it takes there.
    const std::size_t bytes = FileLogHandler::lineBytes(level, msg, attrs) + tagBytes_;
    if (!shared_->clientLines.take(from, bytes)) return false;
    log(level, msg, toGui, std::move(attrs));
    return true;
}

void Logger::tellHeldBack(bool all) const {
    for (const HeldBack& held : shared_->clientLines.heldBackToTell(all)) {
        Record r{GoTime::now(),
                 Level::Warn,
                 "Clients set off more log lines than a minute allows; lines were held back",
                 {{"heldBack", held.text()}, {"linesHeldBack", toValue(held.lines)}}};
        if (shared_->console->Enabled(r.level)) (void)shared_->console->Handle(r);
        if (shared_->file->Enabled(r.level)) (void)shared_->file->Handle(r);
    }
}

Status Logger::Close() {
    tellHeldBack(true);
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return {};
    shared_->closed = true;
    if (!shared_->fileCloser) return {};
    Status st = shared_->fileCloser->Close();
    shared_->fileCloser.reset();
    return st;
}

}  // namespace trevanik::logger
