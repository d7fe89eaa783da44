// The scheduler service: owns the schedule file, reloads it when it changes, evaluates the
// schedule once a second and after each reload, and answers the browsers' schedule requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/config/config.h"
#include "backend/eventbus/eventbus.h"
#include "backend/eventbus/events.h"
#include "backend/logger/logger.h"
#include "backend/scheduler/file_watcher.h"
#include "backend/scheduler/schedule.h"
#include "backend/scheduler/schedule_file.h"
#include "backend/scheduler/schedule_lock.h"
#include "base/address_key.h"
#include "base/context.h"
#include "base/rare_warning.h"

namespace trevanik::scheduler {

// Settings that are not part of the configuration file; tests shorten the tick, move the clock of
// the lines that browsers' rejected commits set off and make the schedule file's limit small.
struct Options {
    Duration tickPeriod = std::chrono::seconds(1);
    RareWarning::Now warningClock;
    // The most the schedule file may hold, for loads and commits alike.
    std::size_t maxFileBytes = kMaxScheduleFileBytes;
    // The lock against a second trevanik on the schedule file, taken at start; the scheduler
    // moves it along with the file. None: no lock is held.
    std::shared_ptr<ScheduleFileLock> fileLock;
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
  public:
    // Subscribes to the schedule requests at once; never fails.
    static std::shared_ptr<Scheduler> New(const ContextPtr& parent, logger::LoggerPtr log,
                                          const config::PathsConfig& paths,
                                          const config::SchedulerConfig& config,
                                          eventbus::EventBus& bus, Options options = {});

    // Loads, watches and evaluates until the service's context ends, then cleans up once.
    void Run();
    // Once only: cancels the service's context without waiting.
    void Stop();

    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

  private:
    Scheduler(const ContextPtr& parent, logger::LoggerPtr log, const config::PathsConfig& paths,
              const config::SchedulerConfig& config, eventbus::EventBus& bus, Options options);

    void subscribe();
    void handleGetScheduleRequest(const eventbus::GetScheduleRequested& request);
    void handleCommitScheduleRequest(const eventbus::CommitScheduleRequested& request);
    // address: where the browser connects from, which the lines it sets off count against.
    void getSchedule(const std::string& clientID, const AddressKey& address);
    void commitSchedule(const std::string& clientID, const AddressKey& address,
                        const std::string& payload);
    void sendCommitSuccess(const std::string& clientID);
    void sendCommitError(const std::string& clientID, const std::string& message);

    // Decodes what reading the schedule file gave.
    Result<Schedule> loadScheduleFromFile(const Result<std::string>& content) const;
    // fileChanged: the watcher saw the file change, rather than the service starting.
    void reloadSchedule(bool fileChanged);
    // Its part under fileMu_: reads the file and puts its schedule in force; false when it did not
    // load.
    bool loadFileContent(bool fileChanged);
    // The address of the browser whose commit wrote this content last; none when no recent
    // commit wrote it (the file was edited otherwise).
    std::optional<AddressKey> committerOf(const std::string& content) const;
    // Makes `schedule` (byCommit: a client's commit wrote it) the one in force; gives its number
    // of programs.
    std::size_t replaceSchedule(Schedule schedule, bool byCommit);
    void handleScheduleFileChange();
    // Moves the lock on the schedule file to the file the path names now.
    void followFileLock();
    void setupDefaultSource();
    void removeLeftovers();
    void evaluateAndSwitch();
    struct Loaded;  // a loaded version of the schedule with its browsers' form
    std::shared_ptr<const Loaded> currentSchedule() const;
    void cleanup();

    logger::LoggerPtr logger_;
    eventbus::EventBus* bus_;
    config::PathsConfig paths_;
    config::SchedulerConfig config_;
    Options options_;
    // A browser can send rejected commits many times a second: each is answered, told in the log
    // once a minute.
    RareWarning unparsableCommit_;
    RareWarning unloadableCommit_;
    std::optional<ScheduledProgram> defaultSource_;
    eventbus::ProgramPtr defaultProgram_;  // its bus form, shared by every evaluation
    ContextPtr ctx_;

    std::once_flag stopOnce_;
    std::once_flag cleanupOnce_;
    std::vector<eventbus::UnsubscribeFunc> unsubscribeFuncs_;

    // Lock order: fileMu_ before the others. Under it a commit or a reload takes writtenMu_, mu_
    // and the schedule file lock's own, one at a time; none of those is held while fileMu_ is
    // waited for, and none of the four while anything is published on the bus.
    mutable std::shared_mutex mu_;  // guards schedule_ only
    std::shared_ptr<const Loaded> schedule_;

    // One commit writes the file at a time, none while leftovers go, and a reload reads the file
    // and replaces the schedule between commits, never while one writes and replaces.
    std::mutex fileMu_;
    // Reloads waiting for fileMu_, which commits let go first.
    std::atomic<int> reloadsWaiting_{0};
    std::condition_variable reloadDone_;

    // What the last few commits wrote, newest first, and from which address: the reload that a
    // commit's write brings is told as that browser's.
    struct Written {
        std::size_t size = 0;
        std::size_t hash = 0;
        AddressKey address;
    };
    mutable std::mutex writtenMu_;
    std::deque<Written> written_;

    std::unique_ptr<ScheduleFileWatcher> fileWatcher_;
    std::thread watcherThread_;
};

}  // namespace trevanik::scheduler
