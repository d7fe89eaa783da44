// The OBS client service: keeps the one obs-websocket connection to OBS Studio, reports its state
// on the bus, prepares the two scenes and puts each target program on air.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/config/config.h"
#include "backend/eventbus/eventbus.h"
#include "backend/eventbus/events.h"
#include "backend/logger/logger.h"
#include "backend/obsclient/internal/obsws/client.h"
#include "backend/obsclient/internal/switcher/switcher.h"
#include "backend/obsclient/publish_queue.h"
#include "backend/obsclient/rapid_switches.h"
#include "backend/obsclient/repeated_failures.h"
#include "backend/obsclient/state.h"
#include "base/address_key.h"
#include "base/context.h"
#include "base/gotime.h"
#include "base/result.h"
#include "base/task_group.h"

namespace trevanik::obsclient {

// The error of an operation that needs a live connection when there is none.
Error ErrNotConnected();

// Periods and time-outs; tests shorten them.
struct Timing {
    Duration dialTimeout = std::chrono::seconds(5);
    Duration handshakeTimeout = std::chrono::seconds(5);
    Duration requestTimeout = std::chrono::seconds(5);
    Duration healthCheckInterval = std::chrono::seconds(10);
    // A configured reconnect interval below this is raised to it, so a zero never spins.
    Duration minReconnectPause = std::chrono::seconds(1);
    // Waits out the pause before the next connection attempt; true when the client was stopped
    // meanwhile. Tests end the pause themselves.
    std::function<bool(const ContextPtr& ctx, Duration pause)> reconnectPause =
        [](const ContextPtr& ctx, Duration pause) { return ctx->waitFor(pause); };
    // The clock that paces the logging of a switch that keeps failing, and of switches that come
    // faster than a person makes them.
    std::function<RepeatedFailures::Clock::time_point()> now = RepeatedFailures::Clock::now;
    // How long the end of Run waits for the client's tasks, which end with its context.
    Duration taskStopWait = std::chrono::seconds(5);
    // How long a switch waits for OBS to free the name of an input it removed.
    switcher::NameRelease nameRelease;
};

class OBSClient : public std::enable_shared_from_this<OBSClient> {
  public:
    static std::shared_ptr<OBSClient> New(ContextPtr parent, logger::LoggerPtr log,
                                          const config::OBSConfig& config, eventbus::EventBus& bus,
                                          Timing timing = {});

    void Run();
    void Stop();
    // Cancels the client's context and joins its tasks.
    ~OBSClient();

    State GetState() const;

    struct CurrentStatus {
        bool connected = false;
        std::string obsVersion;
        bool virtualCamActive = false;
    };
    // askedFrom: the address key of the browser that asks, for the log; none when none does.
    CurrentStatus GetCurrentStatus(const AddressKey& askedFrom = {});

    OBSClient(const OBSClient&) = delete;
    OBSClient& operator=(const OBSClient&) = delete;

  private:
    struct Connection {
        std::shared_ptr<obsws::Client> client;
        ContextPtr ctx;
        std::string obsVersion;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    OBSClient(ContextPtr parent, logger::LoggerPtr log, const config::OBSConfig& config,
              eventbus::EventBus& bus, Timing timing);
    void subscribe();

    // State machine (obsclient.cpp).
    void setState(State next);
    void signalFSM();
    void startHandler(State state);
    void handleDisconnectedState();
    void handleConnectingState();
    void handleConnectedState();
    void handleReconnectingState();
    void cleanup();
    // Runs fn on a task of the client's; its tasks hold no reference to the client, which joins
    // them before it ends.
    void spawn(const char* name, void (OBSClient::*fn)());

    // Connection (connection.cpp).
    Status connect();
    void disconnect(const std::string& reason);
    // Drops the connection only while it is still the recorded one, so a task of an old
    // connection never drops its successor.
    void disconnectIfCurrent(const ConnectionPtr& conn, const std::string& reason);
    void monitorConnection();
    void startOBSEventListener();
    void processOBSEvent(const obsws::Event& event);
    void checkInitialState();
    ConnectionPtr getActiveClientAndContext() const;

    // Scenes and convergence (convergence.cpp).
    Status setupScene();
    Status ensureSceneExists(obsws::Client& client, const std::string& name);
    Status clearAllSceneItems(obsws::Client& client, const std::string& name);
    void convergeToState(const eventbus::TargetProgramState& state);
    // whole: the switch's own lines are logged (see RapidSwitches).
    Status performProgramSwitch(const eventbus::ProgramPtr& target, Duration seekOffset, bool whole,
                                bool* previousOffAir);
    // Under switchMu_: says how many switches had their lines held back, when it is time to (or
    // with all, now).
    void tellRapidSwitches(RapidSwitches::Clock::time_point now, bool all = false);

    void handleTargetProgramState(const eventbus::TargetProgramState& state);
    void handleGetStatusRequested(const eventbus::GetStatusRequested& request);

    logger::LoggerPtr log_;
    config::OBSConfig config_;
    eventbus::EventBus& bus_;
    Timing timing_;
    // Holds back the lines of a switch attempt until it is known whether its failure repeats
    // the last one; the switcher logs only through it.
    std::shared_ptr<logger::LineHold> switchLines_;
    logger::LoggerPtr switchLog_;
    switcher::Switcher switcher_;
    ContextPtr ctx_;

    std::mutex signalMu_;
    std::condition_variable signalCv_;
    bool signalPending_ = false;

    std::vector<eventbus::UnsubscribeFunc> unsubscribeFuncs_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> cleanedUp_{false};

    mutable std::shared_mutex stateMu_;  // guards state_, connection_, activeProgram_
    std::mutex switchMu_;                // taken before stateMu_
    RepeatedFailures failures_;          // guarded by switchMu_
    RapidSwitches rapid_;                // guarded by switchMu_
    State state_ = State::Disconnected;
    ConnectionPtr connection_;
    eventbus::ProgramPtr activeProgram_;
    PublishQueue published_;  // connection state and program changes, never under a lock
    TaskGroup tasks_;
};

}  // namespace trevanik::obsclient
