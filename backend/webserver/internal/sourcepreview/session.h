// One source preview: the thread that starts the companion on the source, watches its playlist
// for the first segment, stops the preview after its time, and ends the child and removes the
// folder however the preview ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "backend/logger/logger.h"
#include "backend/webserver/internal/sourcepreview/timer_source.h"
#include "base/address_key.h"
#include "base/rare_warning.h"
#include "base/result.h"

namespace trevanik::webserver::sourcepreview {

// Run on a preview's own thread or on the caller's. Each must only queue a message: it must
// neither block nor stop a preview itself.
struct Callbacks {
    std::function<void(const std::string& hlsURL)> onReady;
    std::function<void(const std::string& message)> onError;
    std::function<void(const std::string& reason)> onStopped;
};

// What a preview is: its number, who asked for it, its source and its folder.
struct PreviewInfo {
    std::uint64_t PreviewID = 0;
    std::string ConnectionID;
    std::string RemoteAddr;  // for the log
    AddressKey Address;      // the peer under which its log lines count
    std::string SourceURI;
    std::string InputKind;  // kept, not used
    std::filesystem::path TempDir;
    std::chrono::system_clock::time_point CreatedAt;
};

struct SessionPeriods {
    std::chrono::milliseconds pollInterval;  // between looks at the playlist
    std::chrono::milliseconds readyTimeout;
    std::chrono::milliseconds maxRuntime;  // a ready preview stops by itself after this
    std::chrono::milliseconds stopDelay;   // between "previewStopped" and the stop
    std::chrono::milliseconds killGrace;   // between the terminate request and the kill
};

// What every session of one owner shares; the owner outlives its sessions.
struct SessionSetup {
    SessionSetup(logger::LoggerPtr logger, SessionPeriods periods,
                 std::shared_ptr<TimerSource> timers);

    logger::LoggerPtr logger;
    std::string parvoletPath;
    SessionPeriods periods;
    std::shared_ptr<TimerSource> timers;
    // A source that does not play fails as often as a client asks for it: told once a minute.
    // Sessions see the setup as const; counting their lines changes nothing of it.
    mutable RareWarning endedEarly;
    mutable RareWarning timedOut;
};

struct ProcessHandle;
class StepFilter;

class Session {
  public:
    // Told from the session's own thread; neither may wait for the session or drop the last
    // reference to it.
    struct Owner {
        // It ended by itself (start failure, early end, time-out, automatic stop, fault): its
        // connection should no longer find it.
        std::function<void(const Session&)> ended;
        // Its child has been collected, or never ran: another preview may take its place. Once.
        std::function<void(const Session&)> childGone;
    };

    Session(const SessionSetup& setup, PreviewInfo info, Callbacks callbacks, Owner owner);
    // Stops the session and waits for its thread: never on that thread itself.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the thread; once. An error when no thread could be made.
    Status start();
    // Returns at once: the thread ends the child (terminate request, grace period, kill) and
    // removes the folder. No callback runs once this has returned.
    void stop();
    // Waits for the thread to end; only the owner calls it, never on the thread itself.
    void join();
    // The thread has done all it will do.
    bool finished() const;

    const PreviewInfo& info() const { return info_; }

  private:
    // How the watch over a running child ended.
    enum class Outcome { StoppedFromOutside, Failed, AutoStopped };
    enum class Wake { Time, Stopped, ChildEnded };

    void run(std::stop_token stop);
    void runChild(std::stop_token stop);
    Outcome watch(std::stop_token stop, const std::shared_ptr<StepFilter>& output);
    Status teardown();
    void killProcess(ProcessHandle& p);
    void releasePlace();

    // Passes the text on unless the session has been stopped: a stopped preview never sends a
    // late message that the browser would take for a newer preview's.
    bool deliver(const std::stop_token& stop,
                 const std::function<void(const std::string&)>& callback, const std::string& text);
    // Waits until `t`, the stop, or (with `orChildEnd`) the child's end.
    Wake waitUntil(TimerSource::TimePoint t, const std::stop_token& stop, bool orChildEnd);
    void markChildEnded();

    const SessionSetup& setup_;
    const PreviewInfo info_;
    const Callbacks callbacks_;
    const Owner owner_;

    // Guards the flag, the handle and the callbacks' delivery against the stop.
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool childEnded_ = false;
    std::unique_ptr<ProcessHandle> process_;

    bool placeReleased_ = false;  // only the session's thread
    std::atomic<bool> finished_{false};
    // The thread's own, kept apart so that a stop never touches the thread object, which only
    // the owner joins.
    std::stop_source stopSource_;
    std::jthread thread_;  // last: it runs over the members above
};

}  // namespace trevanik::webserver::sourcepreview
