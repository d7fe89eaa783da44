// Opening and dropping the connection, and the tasks that live with it.
#include <fmt/format.h>

#include "backend/obsclient/obsclient.h"

namespace trevanik::obsclient {

namespace {

// Reads "outputActive" from a virtual-camera status reply or event; a missing field or a
// non-boolean value counts as inactive instead of throwing.
bool outputActive(const nlohmann::json& data) {
    auto it = data.find("outputActive");
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Dialing, authentication and GetVersion all run before the state lock is taken, so the slow
// network work never holds it. The connection is recorded only afterwards, under the lock.
Status OBSClient::connect() {
    log_->Debug("Attempting to connect to OBS...", "host", config_.Host, "port", config_.Port);
    obsws::Options options;
    options.host = config_.Host;
    options.port = config_.Port;
    options.password = config_.Password;
    options.dialTimeout = timing_.dialTimeout;
    options.handshakeTimeout = timing_.handshakeTimeout;
    options.requestTimeout = timing_.requestTimeout;
    options.eventSubscriptions = obsws::kEventSubscriptionsAll;
    auto opened = obsws::Client::Connect(options, log_, ctx_);
    if (!opened) return Error::wrap("failed to connect and authenticate", opened.error());
    std::shared_ptr<obsws::Client> client = std::move(opened.value());

    auto version = client->Request("GetVersion");
    if (!version) {
        client->Close();
        return Error::wrap("failed to get version info", version.error());
    }
    std::string obsVersion;
    // A version reply without a string obsVersion leaves the version empty rather than failing the
    // connection.
    if (auto it = version->find("obsVersion"); it != version->end() && it->is_string()) {
        obsVersion = it->get<std::string>();
    }

    {
        // The OBSConnected event is queued under the lock and published by drain after the lock is
        // released, so subscribers run without it held.
        std::unique_lock lock(stateMu_);
        // A stop that came during the attempt has already dropped whatever was recorded.
        if (ctx_->cancelled()) {
            lock.unlock();
            client->Close();
            return Error(ctx_->err());
        }
        // Another attempt already recorded a connection. This new client is closed, the existing
        // one is kept, and the call reports success.
        if (connection_) {
            lock.unlock();
            client->Close();
            return Status::success();
        }
        // The connection gets its own child context. Cancelling it on disconnect ends the waits in
        // monitorConnection and startOBSEventListener for this connection only.
        connection_ = std::make_shared<Connection>(Connection{client, ctx_->child(), obsVersion});
        log_->InfoGui("Successfully connected to OBS.", "obsVersion", obsVersion);
        published_.queue([this, obsVersion, now = GoTime::now()] {
            eventbus::Publish(bus_, eventbus::OBSConnected{obsVersion, now});
        });
    }
    published_.drain();
    return Status::success();
}

// A null connection means whatever connection is current gets dropped.
void OBSClient::disconnect(const std::string& reason) {
    disconnectIfCurrent(nullptr, reason);
}

// With a non-null conn, only that exact connection is dropped. A caller still holding an older
// one, such as a health check that failed after a reconnect, cannot tear down its successor. With
// nothing recorded it returns without logging or publishing.
void OBSClient::disconnectIfCurrent(const ConnectionPtr& conn, const std::string& reason) {
    ConnectionPtr dropped;
    {
        std::unique_lock lock(stateMu_);
        if (!connection_ || (conn && connection_ != conn)) return;
        log_->InfoGui("Disconnecting from OBS", "reason", reason);
        dropped = std::move(connection_);
        connection_.reset();
        // Cancelling wakes this connection's health-check wait and its NextEvent, so both loops
        // end.
        dropped->ctx->cancel();
        // Only starts the close: a dead peer must not hold the state lock.
        dropped->client->Close();
        published_.queue([this, reason, now = GoTime::now()] {
            eventbus::Publish(bus_, eventbus::OBSDisconnected{Error(reason), now});
        });
    }
    published_.drain();
    // The last reference to the client may go here, outside the lock.
}

OBSClient::ConnectionPtr OBSClient::getActiveClientAndContext() const {
    std::shared_lock lock(stateMu_);
    return connection_;
}

// Sends GetStats every healthCheckInterval until the connection's context ends. The first failed
// request drops this connection, if it is still current. With no connection at start it only logs
// and returns.
void OBSClient::monitorConnection() {
    log_->Debug("Health monitor started.");
    if (ConnectionPtr conn = getActiveClientAndContext()) {
        while (!conn->ctx->waitFor(timing_.healthCheckInterval)) {
            auto stats = conn->client->Request("GetStats");
            if (!stats) {
                disconnectIfCurrent(conn, "health check failed: " + stats.error().text());
                break;
            }
        }
    }
    log_->Debug("Health monitor stopped.");
}

void OBSClient::startOBSEventListener() {
    ConnectionPtr conn = getActiveClientAndContext();
    if (!conn) return;
    log_->Debug("Starting OBS event listener.");
    for (;;) {
        // Returns nothing either when the context was cancelled (a disconnect is already under
        // way) or when the event channel closed by itself. Only the latter drops the connection.
        auto event = conn->client->NextEvent(conn->ctx);
        if (!event) {
            if (!conn->ctx->cancelled()) disconnectIfCurrent(conn, "event channel closed");
            break;
        }
        processOBSEvent(*event);
    }
    log_->Debug("Stopping OBS event listener.");
}

// Only VirtualcamStateChanged is acted on. An active output publishes a start; anything else,
// including a missing field, publishes a stop.
void OBSClient::processOBSEvent(const obsws::Event& event) {
    if (event.type != "VirtualcamStateChanged") return;
    if (outputActive(event.data)) {
        log_->Debug("Event from OBS: Virtualcam Started");
        eventbus::Publish(bus_, eventbus::OBSVirtualCamStarted{GoTime::now()});
    } else {
        log_->Debug("Event from OBS: Virtualcam Stopped");
        eventbus::Publish(bus_, eventbus::OBSVirtualCamStopped{GoTime::now()});
    }
}

// Without a connection the status is default-constructed.
OBSClient::CurrentStatus OBSClient::GetCurrentStatus(const AddressKey& askedFrom) {
    ConnectionPtr conn = getActiveClientAndContext();
    if (!conn) return {};
    auto cam = conn->client->Request("GetVirtualCamStatus");
    if (!cam) {
        // Each browser's status request asks again: as often as clients like.
        log_->ClientWarn({askedFrom}, "Failed to get virtual camera status", "error", cam.error());
        // A failed status request still reports a connection and its version, with the virtual
        // camera counted as inactive.
        return {true, conn->obsVersion, false};
    }
    return {true, conn->obsVersion, outputActive(*cam)};
}

// When the camera is already on at connection time, a synthetic start is published so subscribers
// act as if they had seen the start event. Every failure here only logs.
void OBSClient::checkInitialState() {
    ConnectionPtr conn = getActiveClientAndContext();
    if (!conn) {
        log_->Error("Cannot check initial state: client not available");
        return;
    }
    auto cam = conn->client->Request("GetVirtualCamStatus");
    if (!cam) {
        log_->Warn("Could not get initial virtual camera status", "error", cam.error());
        return;
    }
    if (!outputActive(*cam)) {
        log_->Debug("Initial state check: Virtual camera is inactive.");
        return;
    }
    log_->Debug(
        "Initial state check: Virtual camera is already active. Publishing synthetic start event.");
    eventbus::Publish(bus_, eventbus::OBSVirtualCamStarted{GoTime::now()});
}

}  // namespace trevanik::obsclient
