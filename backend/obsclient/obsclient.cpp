/*
 * Drives the OBS client's state machine. Run waits for a pending signal and spawns one task for
 * the current state. Each handler moves on with setState, which signals Run again: Disconnected
 * leads to Connecting, then to Connected or Reconnecting, and Reconnecting leads back to
 * Disconnected. Bus events reach the client through weak pointers. Stop cancels the context, and
 * Run then cleans up and joins the tasks.
 */
#include "backend/obsclient/obsclient.h"

#include <algorithm>

namespace trevanik::obsclient {

Error ErrNotConnected() {
    return Error("obsclient: not connected");
}

// The constructor is private, so the object is built with new. subscribe runs only once the
// shared_ptr exists, because weak_from_this is empty during construction.
std::shared_ptr<OBSClient> OBSClient::New(ContextPtr parent, logger::LoggerPtr log,
                                          const config::OBSConfig& config, eventbus::EventBus& bus,
                                          Timing timing) {
    std::shared_ptr<OBSClient> client(
        new OBSClient(std::move(parent), std::move(log), config, bus, timing));
    client->subscribe();
    return client;
}

// The switcher and switchLog_ log through the same LineHold, so a switch attempt's lines from both
// are held back together. ctx_ is a child of parent, so cancelling the parent also stops the
// client.
OBSClient::OBSClient(ContextPtr parent, logger::LoggerPtr log, const config::OBSConfig& config,
                     eventbus::EventBus& bus, Timing timing)
    : log_(log->WithModule("obsclient")),
      config_(config),
      bus_(bus),
      timing_(timing),
      switchLines_(std::make_shared<logger::LineHold>()),
      switchLog_(log_->HeldBy(switchLines_)),
      switcher_(log->WithModule("obsclient.switcher")->HeldBy(switchLines_), config,
                timing.nameRelease),
      ctx_(parent->child()),
      tasks_([log = log_](const std::string&, const std::string& fault) {
          // A task's failure text is logged as an error; the lambda holds its own copy of the
          // logger.
          log->Error("Task failed", "error", Error(fault));
      }) {}

// Cancelling first lets tasks blocked on the context return, so the bounded stop can join them.
OBSClient::~OBSClient() {
    ctx_->cancel();
    tasks_.stop(timing_.taskStopWait);
}

namespace {

// Delivers T to the client's handler while the client still exists.
template <class T>
Result<eventbus::UnsubscribeFunc> subscribeTo(eventbus::EventBus& bus,
                                              std::weak_ptr<OBSClient> weak,
                                              void (OBSClient::*handler)(const T&)) {
    return eventbus::Subscribe<T>(bus, "ObsClient", [weak, handler](const T& record) {
        // Once the client is gone, events are dropped; the locked pointer keeps it alive for the
        // handler's duration.
        if (auto self = weak.lock()) ((*self).*handler)(record);
    });
}

}  // namespace

void OBSClient::subscribe() {
    log_->Debug("Subscribing to application events.");
    // If the first subscription fails, the second is never tried; only successful ones are kept
    // for cleanup to undo.
    auto target = subscribeTo(bus_, weak_from_this(), &OBSClient::handleTargetProgramState);
    if (!target) {
        log_->Error("Failed to subscribe to TargetProgramState", "error", target.error());
        return;
    }
    unsubscribeFuncs_.push_back(std::move(target.value()));
    auto status = subscribeTo(bus_, weak_from_this(), &OBSClient::handleGetStatusRequested);
    if (!status) {
        log_->Error("Failed to subscribe to GetStatusRequested", "error", status.error());
        return;
    }
    unsubscribeFuncs_.push_back(std::move(status.value()));
}

void OBSClient::Run() {
    log_->Debug("OBS client runner starting.");
    std::weak_ptr<OBSClient> weak = weak_from_this();
    // Taking signalMu_ before notifying means the wake-up cannot land between Run's check of the
    // predicate and its wait.
    auto wake = ctx_->onCancel([weak] {
        if (auto self = weak.lock()) {
            { std::lock_guard lock(self->signalMu_); }
            self->signalCv_.notify_all();
        }
    });
    // The first signal makes the loop spawn the handler for the initial Disconnected state.
    signalFSM();
    for (;;) {
        std::unique_lock lock(signalMu_);
        // Several signals that arrive before Run wakes collapse into one handler run. That handler
        // is for the state read at spawn time, not for each transition.
        signalCv_.wait(lock, [&] { return signalPending_ || ctx_->cancelled(); });
        if (ctx_->cancelled()) break;
        signalPending_ = false;
        // The lock is dropped before spawning, so a handler that calls setState at once can signal
        // without waiting on Run.
        lock.unlock();
        startHandler(GetState());
    }
    log_->InfoGui("OBS client shutting down.");
    cleanup();
    // Every task ends with the context; waiting here keeps none running past Run.
    if (auto late = tasks_.stop(timing_.taskStopWait); !late.empty()) {
        log_->Error("Tasks did not end in time", "tasks", late, "wait", timing_.taskStopWait);
    }
}

void OBSClient::Stop() {
    // exchange makes Stop run once; later calls return immediately.
    if (stopped_.exchange(true)) return;
    log_->InfoGui("Stop requested for OBS client.");
    ctx_->cancel();
}

void OBSClient::cleanup() {
    // cleanup can be reached more than once, but its work runs only on the first call.
    if (cleanedUp_.exchange(true)) return;
    log_->Debug("Cleaning up OBS client resources.");
    log_->Debug("Unsubscribing from all application events.");
    for (auto& unsubscribe : unsubscribeFuncs_) unsubscribe();
    unsubscribeFuncs_.clear();
    {
        // Switches that came too fast are told before the end, however recent.
        std::lock_guard switchLock(switchMu_);
        // tellRapidSwitches must run under switchMu_; all=true reports every held-back count now.
        tellRapidSwitches(timing_.now(), true);
    }
    disconnect("client shutdown");
}

State OBSClient::GetState() const {
    std::shared_lock lock(stateMu_);
    return state_;
}

void OBSClient::setState(State next) {
    State previous;
    {
        std::unique_lock lock(stateMu_);
        // Setting the state it already has neither logs nor signals, so no duplicate handler is
        // spawned.
        if (state_ == next) return;
        previous = state_;
        state_ = next;
    }
    log_->Debug("Client state transitioned", "from", String(previous), "to", String(next));
    signalFSM();
}

void OBSClient::signalFSM() {
    {
        std::lock_guard lock(signalMu_);
        signalPending_ = true;
    }
    signalCv_.notify_all();
}

void OBSClient::spawn(const char* name, void (OBSClient::*fn)()) {
    // The task holds only this and ignores its stop token; the handlers stop by watching the
    // context instead.
    tasks_.spawn(name, [this, fn](std::stop_token) { (this->*fn)(); });
}

void OBSClient::startHandler(State state) {
    switch (state) {
        case State::Disconnected: spawn("disconnected", &OBSClient::handleDisconnectedState); break;
        case State::Connecting: spawn("connecting", &OBSClient::handleConnectingState); break;
        case State::Connected: spawn("connected", &OBSClient::handleConnectedState); break;
        case State::Reconnecting: spawn("reconnecting", &OBSClient::handleReconnectingState); break;
    }
}

void OBSClient::handleDisconnectedState() {
    log_->Debug("State: Disconnected. Transitioning to Connecting.");
    setState(State::Connecting);
}

void OBSClient::handleConnectingState() {
    log_->Debug("State: Connecting. Attempting to establish connection...");
    // A failure caused by cancellation leaves the state unchanged, so no further handler is
    // spawned and Run can exit.
    if (Status st = connect(); !st) {
        if (ctx_->cancelled()) return;
        log_->Warn("Connection attempt failed.", "error", st.error());
        setState(State::Reconnecting);
        return;
    }
    setState(State::Connected);
}

void OBSClient::handleConnectedState() {
    log_->Debug("State: Connected. Performing initial setup...");
    // A failed scene setup drops the connection and still falls through to Reconnecting below.
    if (Status st = setupScene(); !st) {
        log_->Error("Critical scene setup failed. Disconnecting.", "error", st.error());
        disconnect("scene setup failed: " + st.error().text());
    } else {
        spawn("initial state check", &OBSClient::checkInitialState);
        ConnectionPtr conn;
        {
            std::shared_lock lock(stateMu_);
            conn = connection_;
        }
        if (conn) {
            spawn("health check", &OBSClient::monitorConnection);
            spawn("event listener", &OBSClient::startOBSEventListener);
            // Blocks this task until the connection's context ends, by a health check, the event
            // listener or a disconnect, and then moves on to Reconnecting.
            conn->ctx->wait();
        } else {
            log_->Error("Entered Connected state with a nil connection. Reconnecting.");
        }
    }
    setState(State::Reconnecting);
}

void OBSClient::handleReconnectingState() {
    // A configured interval is taken as whole seconds: 0 becomes the 1 s minimum, and 3 stays 3 s.
    const Duration pause = std::max<Duration>(std::chrono::seconds(config_.ReconnectInterval),
                                              timing_.minReconnectPause);
    log_->Debug("State: Reconnecting. Waiting before next attempt...", "interval", pause);
    // A pause cut short by stopping returns without a new state, ending the cycle.
    if (timing_.reconnectPause(ctx_, pause)) return;
    setState(State::Disconnected);
}

void OBSClient::handleTargetProgramState(const eventbus::TargetProgramState& state) {
    // A target that arrives while not Connected is not converged here; queued publications are
    // drained either way.
    if (GetState() == State::Connected) convergeToState(state);
    published_.drain();  // the program change, once the switch lock is free
}

void OBSClient::handleGetStatusRequested(const eventbus::GetStatusRequested& request) {
    log_->ClientDebug({request.Address}, "Received status request", "clientID", request.ClientID);
    CurrentStatus status = GetCurrentStatus(request.Address);
    // The request's ClientID is echoed so the asking client can match the response.
    eventbus::Publish(bus_, eventbus::StatusResponse{request.ClientID, status.connected,
                                                     status.obsVersion, status.virtualCamActive});
}

}  // namespace trevanik::obsclient
