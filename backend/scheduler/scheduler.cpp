#include "backend/scheduler/scheduler.h"

#include <atomic>
#include <exception>
#include <functional>
#include <optional>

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
// Commits remembered for telling their reloads from edits: a reload reads what the last write
// left, and a few cover commits that follow each other closely.
constexpr std::size_t kCommitsRemembered = 4;

std::size_t fingerprint(std::string_view content) {
    return std::hash<std::string_view>{}(content);
}

std::string sizeText(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

std::vector<eventbus::ProgramPtr> busForms(const Schedule& schedule) {
    std::vector<eventbus::ProgramPtr> forms;
    forms.reserve(schedule.Programs.size());
    for (const auto& p : schedule.Programs) forms.push_back(toProgram(p));
    return forms;
}

}  // namespace

// One loaded version of the schedule with its browsers' form, which is made when first asked for
// and then shared by every reply, however many browsers ask how often; and the bus form of each
// of its programs, which every evaluation shares, however much a program's settings hold.
struct Scheduler::Loaded {
    Loaded(Schedule s, bool committed)
        : schedule(std::move(s)), programs(busForms(schedule)), byCommit(committed) {}

    eventbus::SharedJson json() const {
        std::call_once(encoded_, [this] { json_ = eventbus::shareJson(scheduleToJson(schedule)); });
        return json_;
    }

    const Schedule schedule;
    const std::vector<eventbus::ProgramPtr> programs;  // in the schedule's order
    const bool byCommit;                               // a client's commit wrote it
    // Whichever thread evaluates it first (the reload's or, racing it, the tick's) makes the
    // commit's switch.
    mutable std::atomic<bool> evaluated{false};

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
      defaultProgram_(defaultSource_ ? toProgram(*defaultSource_) : nullptr),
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
    reloadSchedule(false);

    fileWatcher_ = std::make_unique<ScheduleFileWatcher>(
        logger_, paths_.Schedule, [this] { handleScheduleFileChange(); }, ctx_,
        [this] { followFileLock(); });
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
        std::lock_guard lock(fileMu_);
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
    logger_->ClientDebug({request.Address}, "Handling GetScheduleRequested event", "clientID",
                         request.ClientID);
    getSchedule(request.ClientID, request.Address);
}

void Scheduler::handleCommitScheduleRequest(const eventbus::CommitScheduleRequested& request) {
    logger_->ClientDebug({request.Address}, "Handling CommitScheduleRequested event", "clientID",
                         request.ClientID);
    commitSchedule(request.ClientID, request.Address, request.Payload);
}

std::shared_ptr<const Scheduler::Loaded> Scheduler::currentSchedule() const {
    std::shared_lock lock(mu_);
    return schedule_;
}

void Scheduler::getSchedule(const std::string& clientID, const AddressKey& address) {
    logger_->ClientDebug({address}, "Sending current schedule to client", "clientID", clientID);
    std::shared_ptr<const Loaded> loaded = currentSchedule();
    if (!loaded) {
        logger_->ClientWarn({address}, "No schedule loaded in memory to send", "clientID",
                            clientID);
        return;
    }
    eventbus::Publish(
        *bus_, eventbus::WebSocketSendMessageToClient{clientID, "currentSchedule", loaded->json()});
}

void Scheduler::commitSchedule(const std::string& clientID, const AddressKey& address,
                               const std::string& payload) {
    // The file holds the document with its keys sorted and its numbers as float64, so the
    // schedule that runs is decoded from the bytes to be written, never from the message: members
    // whose keys differ only in case come in another order there, and a number may read back
    // otherwise. The message's tree is gone before that second one is built.
    // A document that would not load must not replace the one in the file: it would be lost
    // for good at the next start.
    auto refuse = [&](const Error& why) {
        logger_->Rarely(logger::Level::Error, unloadableCommit_,
                        "Rejected schedule that would not load", "error", why, "clientID",
                        clientID);
        sendCommitError(clientID, "Invalid schedule: " + why.text());
    };
    std::optional<std::string> bytes;
    {
        Result<OrderedJson> tree = parseJsonText(payload);
        if (!tree) {
            logger_->Rarely(logger::Level::Error, unparsableCommit_,
                            "Failed to parse schedule payload", "error", tree.error(), "clientID",
                            clientID);
            // JSON whose number a double cannot hold is told where it is, or the operator would
            // look in vain for a mistake of grammar.
            sendCommitError(clientID, tree.error().is(errJsonNumberOutOfRange())
                                          ? "Invalid JSON format: " + tree.error().text()
                                          : "Invalid JSON format");
            return;
        }
        // Refused before it is written out, which takes time and memory.
        if (Status shape = checkCommittedShape(*tree); !shape) return refuse(shape.error());
        try {
            bytes = encodeAnyValue(*tree, JsonLayout::Indented, options_.maxFileBytes);
        } catch (const std::exception& e) {
            logger_->ClientError({address}, "Failed to marshal schedule for saving", "error",
                                 Error(e.what()), "clientID", clientID);
            sendCommitError(clientID, "Failed to format schedule");
            return;
        }
    }
    Result<Schedule> decoded =
        bytes ? decodeWrittenSchedule(*bytes)
              : Result<Schedule>(Error(fmt::format(
                    "too large: written out it would pass {}, the most a schedule file holds",
                    sizeText(options_.maxFileBytes))));
    if (!decoded) return refuse(decoded.error());
    // Said only of a schedule that is to be written: a refused one has its own line.
    // Its outcome is told whenever this line is, whatever the budget: the log never says that
    // a commit began without saying whether it was written.
    const bool told = logger_->ClientInfo({address, logger::ClientKind::Commit},
                                          "Committing new schedule to file", "clientID", clientID);
    Status written;
    // The locks of the files the write replaced, let go of once the lock below is free.
    std::vector<std::unique_ptr<platform::filelock::InodeLock>> replaced;
    {
        std::unique_lock lock(fileMu_);
        // A reload that waits goes first: a flood of commits does not keep the file's changes
        // from being taken up.
        reloadDone_.wait(lock, [this] { return reloadsWaiting_ == 0; });
        {
            // Before the write: the watcher may read the file before this thread goes on.
            std::lock_guard remember(writtenMu_);
            written_.push_front({bytes->size(), fingerprint(*bytes), address});
            if (written_.size() > kCommitsRemembered) written_.pop_back();
        }
        // The new file is locked before it takes the schedule file's place.
        BeforeReplace lockNewFile;
        if (options_.fileLock) {
            lockNewFile = [lock = options_.fileLock](int fd, const std::string& path) {
                lock->adopt(fd, path);
            };
        }
        written = writeFileAtomically(paths_.Schedule, *bytes, lockNewFile);
        if (options_.fileLock) replaced = options_.fileLock->settle(written.ok());
        // "commitSuccess" tells the browser that what it sent is the schedule running. The
        // watcher's reload of the write makes it so as well, and evaluates at once; this holds
        // when the watcher has not yet followed where the path leads now. A change of the file
        // after the write is reloaded after this, under the same lock, so it is what runs then.
        if (written) {
            replaceSchedule(std::move(decoded).value(), true);
            logger_->ClientInfo({address, logger::ClientKind::Line, told},
                                "Successfully wrote new schedule to file", "path", paths_.Schedule);
        }
    }
    replaced.clear();
    if (!written) {
        logger_->ClientError({address, logger::ClientKind::Line, told},
                             "Failed to write schedule.json file", "error", written.error(),
                             "clientID", clientID);
        sendCommitError(clientID, "Failed to write file");
        return;
    }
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

Result<Schedule> Scheduler::loadScheduleFromFile(const Result<std::string>& content) const {
    const std::string& path = paths_.Schedule;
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

std::optional<AddressKey> Scheduler::committerOf(const std::string& content) const {
    const std::size_t hash = fingerprint(content);
    std::lock_guard lock(writtenMu_);
    for (const auto& w : written_) {
        if (w.size == content.size() && w.hash == hash) return w.address;
    }
    return std::nullopt;
}

void Scheduler::reloadSchedule(bool fileChanged) {
    {
        // The file is read and its schedule put in force as one step among the commits' writes:
        // whatever changed the file last, a commit or an edit, is what runs after it.
        ++reloadsWaiting_;
        std::unique_lock lock(fileMu_);
        --reloadsWaiting_;
        const bool loaded = loadFileContent(fileChanged);
        lock.unlock();
        reloadDone_.notify_all();
        if (!loaded) return;
    }
    evaluateAndSwitch();
}

// The lines of a reload that a commit's own write brought are that browser's, held to its share
// of the log; those of a start, or of the file changed on disk otherwise (an operator's edit),
// are the operator's, never held back, and shown in the status window.
bool Scheduler::loadFileContent(bool fileChanged) {
    const Result<std::string> content = readFile(paths_.Schedule, options_.maxFileBytes);
    const std::optional<AddressKey> committer =
        content ? committerOf(*content) : std::optional<AddressKey>();
    auto say = [&](std::string_view msg, const auto&... kv) {
        if (committer) {
            logger_->ClientInfoGui({*committer}, msg, kv...);
        } else {
            logger_->InfoGui(msg, kv...);
        }
    };
    if (fileChanged) {
        if (committer) {
            logger_->ClientInfo({*committer}, "Schedule file changed, triggering reload");
        } else {
            logger_->InfoGui("Schedule file changed, triggering reload");
        }
    }
    say("Reloading schedule from file", "path", paths_.Schedule);
    Result<Schedule> loaded = loadScheduleFromFile(content);
    if (!loaded) {
        logger_->Error("Failed to reload schedule, keeping existing schedule active", "error",
                       loaded.error());
        return false;
    }
    const std::size_t programCount =
        replaceSchedule(std::move(loaded).value(), committer.has_value());
    say("Successfully reloaded schedule into memory", "program_count", programCount);
    return true;
}

std::size_t Scheduler::replaceSchedule(Schedule schedule, bool byCommit) {
    auto fresh = std::make_shared<const Loaded>(std::move(schedule), byCommit);
    std::unique_lock lock(mu_);
    schedule_ = fresh;
    return fresh->schedule.Programs.size();
}

void Scheduler::handleScheduleFileChange() {
    reloadSchedule(true);
}

void Scheduler::followFileLock() {
    if (!options_.fileLock) return;
    // Apart from the commits: a file a commit is putting in place keeps its lock until settled.
    std::optional<ScheduleFileLock::Problem> problem = options_.fileLock->follow();
    if (!problem) return;
    if (problem->held) {
        // Started on the file in the moment before this one followed it there.
        const char* message = "Another trevanik is already running on this schedule file";
        if (problem->holder > 0) {
            logger_->Error(message, "path", problem->path, "pid", problem->holder);
        } else {
            logger_->Error(message, "path", problem->path);
        }
    } else {
        logger_->Warn("Cannot lock against a second trevanik", "path", problem->path, "error",
                      problem->error);
    }
}

void Scheduler::evaluateAndSwitch() {
    const GoTime now = GoTime::now();
    std::shared_ptr<const Loaded> loaded = currentSchedule();
    const ScheduledProgram* defaultSource = defaultSource_ ? &*defaultSource_ : nullptr;
    const Choice chosen = choosePrograms(loaded ? &loaded->schedule : nullptr, defaultSource, now);
    auto busForm = [&](const ScheduledProgram* p) -> eventbus::ProgramPtr {
        if (p == nullptr) return nullptr;
        if (p == defaultSource) return defaultProgram_;
        return loaded->programs[static_cast<std::size_t>(p - loaded->schedule.Programs.data())];
    };
    eventbus::TargetProgramState state;
    state.Timestamp = now;
    state.TargetProgram = busForm(chosen.target);
    state.NextProgram = busForm(chosen.next);
    state.SeekOffset = chosen.seek;
    state.ByCommit = loaded && loaded->byCommit && !loaded->evaluated.exchange(true);
    eventbus::Publish(*bus_, state);
}

}  // namespace trevanik::scheduler
