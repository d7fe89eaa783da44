#include "backend/logger/logger.h"

#include "backend/logger/reporting_writer.h"
#include "backend/logger/rotating_writer.h"

namespace trevanik::logger {

struct Logger::Shared {
    std::mutex mu;
    bool closed = false;
    std::shared_ptr<LogWriter> fileCloser;  // empty without a log file
};

std::shared_ptr<Logger> Logger::NewLogger(AddLogMessageFunc addLogMessage, Level consoleLevel,
                                          Level guiLevel, Level fileLevel,
                                          const std::string& logFilePath) {
    std::shared_ptr<Logger> l(new Logger());
    l->console_ = std::make_shared<ConsoleLogHandler>(consoleLevel);
    l->gui_ = std::make_shared<GuiLogHandler>(guiLevel, std::move(addLogMessage));
    l->shared_ = std::make_shared<Shared>();
    l->logFilePath_ = logFilePath;
    std::shared_ptr<LogWriter> writer;
    if (!logFilePath.empty()) {
        auto rotating = newRotatingWriter(logFilePath);
        Status st = rotating->Write("File logging initialized.\n");
        if (st.ok()) {
            // Notices about the file go to the console only, never to the file they are about.
            auto toConsole = [console = l->console_](const Record& r) {
                if (console->Enabled(r.level)) (void)console->Handle(r);
            };
            writer = std::make_shared<ReportingWriter>(rotating, logFilePath, toConsole);
            l->shared_->fileCloser = rotating;
        } else {
            Record r{GoTime::now(),
                     Level::Error,
                     "Failed to initialize file logging",
                     {{"path", logFilePath}, {"error", st.error()}}};
            if (l->console_->Enabled(Level::Error)) (void)l->console_->Handle(r);
        }
    }
    if (!writer) writer = newDiscardWriter();
    l->file_ = std::make_shared<FileLogHandler>(fileLevel, writer);
    return l;
}

std::shared_ptr<Logger> Logger::WithModule(const std::string& name) const {
    std::shared_ptr<Logger> l(new Logger(*this));
    std::vector<Attr> attrs{{"module", name}};
    l->console_ = console_->WithAttrs(attrs);
    l->gui_ = gui_->WithAttrs(attrs);
    l->file_ = file_->WithAttrs(attrs);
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
    Record r{GoTime::now(), level, std::string(msg), std::move(attrs)};
    if (console_->Enabled(level)) (void)console_->Handle(r);
    if (file_->Enabled(level)) (void)file_->Handle(r);
    if (toGui && gui_->Enabled(level)) (void)gui_->Handle(r);
}

Status Logger::Close() {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return {};
    shared_->closed = true;
    if (!shared_->fileCloser) return {};
    Status st = shared_->fileCloser->Close();
    shared_->fileCloser.reset();
    return st;
}

}  // namespace trevanik::logger
