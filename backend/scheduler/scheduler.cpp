#include "backend/scheduler/scheduler.h"

#include <exception>

#include <fmt/format.h>

#include "backend/scheduler/evaluation.h"
#include "backend/scheduler/schedule_file.h"
#include "backend/scheduler/schedule_json.h"
#include "backend/scheduler/ticker.h"
#include "base/go_json.h"
#include "base/json_decode.h"

namespace trevanik::scheduler {

namespace {

constexpr const char* kSubscriberName = "Scheduler";

}  // namespace

// One loaded version of the schedule with its browsers' form, which is made when first asked for
// and then shared by every reply, however many browsers ask how often.
struct Scheduler::Loaded {
    explicit Loaded(Schedule s) : schedule(std::move(s)) {}

    eventbus::SharedJson json() const {
        std::call_once(encoded_, [this] { json_ = eventbus::shareJson(scheduleToJson(schedule)); });
        return json_;
    }

    const Schedule schedule;

  private:
    mutable std::once_flag encoded_;
    mutable eventbus::SharedJson json_;
};

std::shared_ptr<Scheduler> Scheduler::New(const ContextPtr& parent, logger::LoggerPtr log,
                                          const config::PathsConfig& paths,
                                          const config::SchedulerConfig& config,
                                          eventbus::EventBus& bus, Options options) {
    std::shared_ptr<Scheduler> s(
        new Scheduler(parent, std::move(log), paths, config, bus, options));
    s->subscribe();
    return s;
}

Scheduler::Scheduler(const ContextPtr& parent, logger::LoggerPtr log,
                     const config::PathsConfig& paths, const config::SchedulerConfig& config,
                     eventbus::EventBus& bus, Options options)
    : logger_(log->WithModule("scheduler")),
      bus_(&bus),
      paths_(paths),
      config_(config),
      options_(options),
      unparsableCommit_(options.warningClock),
      unloadableCommit_(options.warningClock),
      defaultSource_(defaultSourceProgram(config.DefaultSource)),
      ctx_(parent->child()) {}

Scheduler::~Scheduler() {
    // Run's cleanup joins the watcher; this covers a Run that left by an exception, so the
    // watcher thread never outlives the object it calls into.
    if (watcherThread_.joinable()) {
        if (fileWatcher_) fileWatcher_->stop();
        watcherThread_.join();
    }
}

void Scheduler::subscribe() {
    logger_->Debug("Subscribing to application events");
    std::weak_ptr<Scheduler> weak = weak_from_this();
    auto keep = [this](const char* topic, Result<eventbus::UnsubscribeFunc> result) {
        if (result) {
            unsubscribeFuncs_.push_back(std::move(result).value());
        } else {
            logger_->Error("Failed to subscribe to event", "topic", topic, "error", result.error());
        }
    };
    keep("GetScheduleRequested",
         eventbus::Subscribe<eventbus::GetScheduleRequested>(
             *bus_, kSubscriberName, [weak](const eventbus::GetScheduleRequested& r) {
                 if (auto s = weak.lock()) s->handleGetScheduleRequest(r);
             }));
    keep("CommitScheduleRequested",
         eventbus::Subscribe<eventbus::CommitScheduleRequested>(
             *bus_, kSubscriberName, [weak](const eventbus::CommitScheduleRequested& r) {
                 if (auto s = weak.lock()) s->handleCommitScheduleRequest(r);
             }));
}

void Scheduler::Run() {
    logger_->Info("Scheduler Runner starting");
    setupDefaultSource();
    removeLeftovers();
    reloadSchedule();

    fileWatcher_ = std::make_unique<ScheduleFileWatcher>(
        logger_, paths_.Schedule, [this] { handleScheduleFileChange(); }, ctx_);
    watcherThread_ = std::thread([this] {
        try {
            fileWatcher_->start();
        } catch (const std::exception& e) {
            logger_->Error("File watcher failed", "error", Error(e.what()));
        }
    });

    Ticker ticker(options_.tickPeriod, Ticker::Clock::now());
    while (ticker.wait(*ctx_)) {
        evaluateAndSwitch();
        ticker.handled(Ticker::Clock::now());
    }

    logger_->InfoGui("Scheduler context canceled, stopping");
    cleanup();
}

void Scheduler::Stop() {
    std::call_once(stopOnce_, [this] {
        logger_->InfoGui("Stop requested for Scheduler");
        ctx_->cancel();
    });
}

void Scheduler::cleanup() {
    std::call_once(cleanupOnce_, [this] {
        logger_->Debug("Cleaning up Scheduler resources");
        if (fileWatcher_) fileWatcher_->stop();
        if (watcherThread_.joinable()) watcherThread_.join();
        logger_->Debug("Unsubscribing from all events");
        for (auto& unsubscribe : unsubscribeFuncs_) unsubscribe();
        unsubscribeFuncs_.clear();
    });
}

void Scheduler::setupDefaultSource() {
    const auto& source = config_.DefaultSource;
    if (source.Name.empty()) {
        logger_->Debug("No default source configured");
    } else {
        logger_->Debug("Default source configured", "name", source.Name, "inputKind",
                       source.InputKind);
    }
}

void Scheduler::removeLeftovers() {
    // A commit of a process that was killed halfway leaves its temporary file; a commit of ours
    // may already be under way (requests are served before Run), so the lock keeps it whole.
    Result<std::vector<std::string>> removed = [this] {
        std::lock_guard lock(commitMu_);
        return removeLeftoverTemporaryFiles(paths_.Schedule);
    }();
    if (!removed) {
        logger_->Warn("Failed to remove temporary files of interrupted commits", "error",
                      removed.error());
        return;
    }
    for (const auto& path : *removed) {
        logger_->Info("Removed temporary file of an interrupted commit", "path", path);
    }
}

void Scheduler::handleGetScheduleRequest(const eventbus::GetScheduleRequested& request) {
    logger_->ClientDebug("Handling GetScheduleRequested event", "clientID", request.ClientID);
    getSchedule(request.ClientID);
}

void Scheduler::handleCommitScheduleRequest(const eventbus::CommitScheduleRequested& request) {
    logger_->ClientDebug("Handling CommitScheduleRequested event", "clientID", request.ClientID);
    commitSchedule(request.ClientID, request.Payload);
}

std::shared_ptr<const Scheduler::Loaded> Scheduler::currentSchedule() const {
    std::shared_lock lock(mu_);
    return schedule_;
}

void Scheduler::getSchedule(const std::string& clientID) {
    logger_->ClientDebug("Sending current schedule to client", "clientID", clientID);
    std::shared_ptr<const Loaded> loaded = currentSchedule();
    if (!loaded) {
        logger_->ClientWarn("No schedule loaded in memory to send", "clientID", clientID);
        return;
    }
    eventbus::Publish(
        *bus_, eventbus::WebSocketSendMessageToClient{clientID, "currentSchedule", loaded->json()});
}

void Scheduler::commitSchedule(const std::string& clientID, const std::string& payload) {
    Result<OrderedJson> tree = parseJsonText(payload);
    if (!tree) {
        logger_->Rarely(logger::Level::Error, unparsableCommit_, "Failed to parse schedule payload",
                        "error", tree.error(), "clientID", clientID);
        // JSON whose number a double cannot hold is told where it is, or the operator would look
        // in vain for a mistake of grammar.
        sendCommitError(clientID, tree.error().is(errJsonNumberOutOfRange())
                                      ? "Invalid JSON format: " + tree.error().text()
                                      : "Invalid JSON format");
        return;
    }
    // A document that would not load must not replace the one in the file: it would be lost
    // for good at the next start.
    Result<Schedule> decoded = decodeCommittedSchedule(*tree);
    if (!decoded) {
        logger_->Rarely(logger::Level::Error, unloadableCommit_,
                        "Rejected schedule that would not load", "error", decoded.error(),
                        "clientID", clientID);
        sendCommitError(clientID, "Invalid schedule: " + decoded.error().text());
        return;
    }
    // Said only of a schedule that is to be written: a refused one has its own line.
    logger_->ClientInfo("Committing new schedule to file", "clientID", clientID);
    std::string bytes;
    try {
        bytes = encodeJson(anyValue(*tree), JsonLayout::Indented);
    } catch (const std::exception& e) {
        logger_->ClientError("Failed to marshal schedule for saving", "error", Error(e.what()),
                             "clientID", clientID);
        sendCommitError(clientID, "Failed to format schedule");
        return;
    }
    Status written;
    {
        std::lock_guard lock(commitMu_);
        written = writeFileAtomically(paths_.Schedule, bytes);
        // "commitSuccess" tells the browser that what it sent is the schedule running. The
        // watcher's reload of the write makes it so as well, and evaluates at once; this holds
        // when the watcher has not yet followed where the path leads now.
        if (written) replaceSchedule(std::move(decoded).value());
    }
    if (!written) {
        logger_->ClientError("Failed to write schedule.json file", "error", written.error(),
                             "clientID", clientID);
        sendCommitError(clientID, "Failed to write file");
        return;
    }
    logger_->ClientInfo("Successfully wrote new schedule to file", "path", paths_.Schedule);
    sendCommitSuccess(clientID);
}

void Scheduler::sendCommitSuccess(const std::string& clientID) {
    eventbus::Publish(
        *bus_, eventbus::WebSocketSendMessageToClient{clientID, "commitSuccess",
                                                      eventbus::shareJson(OrderedJson::object())});
}

void Scheduler::sendCommitError(const std::string& clientID, const std::string& message) {
    eventbus::Publish(*bus_, eventbus::WebSocketSendMessageToClient{
                                 clientID, "commitError",
                                 eventbus::shareJson(OrderedJson{{"message", message}})});
}

Result<Schedule> Scheduler::loadScheduleFromFile() const {
    const std::string& path = paths_.Schedule;
    Result<std::string> content = readFile(path);
    if (!content)
        return Error::wrap(fmt::format("failed to read schedule file '{}'", path), content.error());
    Result<OrderedJson> tree = parseJsonText(*content);
    Result<Schedule> decoded = tree ? decodeSchedule(*tree) : Result<Schedule>(tree.error());
    if (!decoded) {
        return Error::wrap(fmt::format("failed to parse schedule JSON from '{}'", path),
                           decoded.error());
    }
    return decoded;
}

// Every commit a client sends brings a reload: its lines are the client's to bound.
void Scheduler::reloadSchedule() {
    logger_->ClientInfoGui("Reloading schedule from file", "path", paths_.Schedule);
    Result<Schedule> loaded = loadScheduleFromFile();
    if (!loaded) {
        logger_->Error("Failed to reload schedule, keeping existing schedule active", "error",
                       loaded.error());
        return;
    }
    const std::size_t programCount = replaceSchedule(std::move(loaded).value());
    logger_->ClientInfoGui("Successfully reloaded schedule into memory", "program_count",
                           programCount);
    evaluateAndSwitch();
}

std::size_t Scheduler::replaceSchedule(Schedule schedule) {
    auto fresh = std::make_shared<const Loaded>(std::move(schedule));
    std::unique_lock lock(mu_);
    schedule_ = fresh;
    return fresh->schedule.Programs.size();
}

void Scheduler::handleScheduleFileChange() {
    logger_->ClientInfo("Schedule file changed, triggering reload");
    reloadSchedule();
}

void Scheduler::evaluateAndSwitch() {
    const GoTime now = GoTime::now();
    std::shared_ptr<const Loaded> loaded = currentSchedule();
    eventbus::Publish(*bus_, evaluate(loaded ? &loaded->schedule : nullptr,
                                      defaultSource_ ? &*defaultSource_ : nullptr, now));
}

}  // namespace trevanik::scheduler
