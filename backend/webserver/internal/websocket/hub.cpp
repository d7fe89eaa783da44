/*
 * Runs the browsers' WebSocket connections: HandleConnection checks the origin and upgrades,
 * eventsFor turns each connection's network events into tasks on its own SerialQueue,
 * registerConnection and unregister keep the connections_ map under mu_ and report to the
 * callbacks, and handleMessage decodes each message and routes its action. The senders look a
 * connection up and enqueue under a shared lock on mu_, while unregister erases and closes under
 * the exclusive lock, so no message is queued after a close. A connection reads its next message
 * only after its last one has been routed.
 */
#include "backend/webserver/internal/websocket/hub.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/webserver/host_check.h"
#include "backend/webserver/internal/websocket/envelope.h"
#include "base/json_decode.h"
#include "base/json_depth.h"
#include "base/random.h"

namespace trevanik::webserver::websocket {

// The hub's record of one connection, shared by its events and tasks; ID is its key in
// connections_.
struct WSConnection {
    std::string ID;
    std::string IP;
    std::string UserAgent;
    std::string remoteAddr;
    // The peer as the server counts clients, whatever proxy headers say: its turns and its
    // commits are shared with the connections of the same address.
    AddressKey address;
    // This connection's own commit count; the address's count is kept by commitRate_.
    RateCount commits;
    std::shared_ptr<Conn> conn;
    // Every callback after the registration, in order.
    std::shared_ptr<SerialQueue> tasks;
    bool answered = false;  // the handshake was answered; touched by its network events only
};

// Throws when randomHex fails; HandleConnection lets the exception through before anything is
// registered.
std::string generateID() {
    auto id = randomHex(16);
    if (!id) throw std::runtime_error("failed to generate random ID: " + id.error().text());
    return *id;
}

// A request without Origin passes; one whose Origin or Host does not parse fails, as does a
// different origin.
bool checkSameOrigin(const Request& req) {
    if (!hasHeader(req.headers, "Origin")) return true;
    const auto origin = parseOrigin(req.header("Origin"));
    const auto host = parseHostAndPort(req.header("Host"));
    return origin && host && isSameOrigin(*origin, *host, req.tls);
}

// Built only as a shared_ptr, since eventsFor takes weak_from_this.
std::shared_ptr<Handler> Handler::New(const logger::LoggerPtr& log, Callbacks callbacks,
                                      Timings timings) {
    return std::shared_ptr<Handler>(new Handler(log, std::move(callbacks), timings));
}

// Each kind of rare warning gets a RareWarning of its own, all read from the warning clock.
Handler::Handler(const logger::LoggerPtr& log, Callbacks callbacks, Timings timings)
    : logger_(log->WithModule("websocket")),
      callbacks_(std::move(callbacks)),
      timings_(timings),
      pool_(std::make_shared<WorkPool>(timings.commandThreads, logger_)),
      commitRate_(timings.commitClock),
      upgradeFailed_(timings.warningClock),
      tooLarge_(timings.warningClock),
      tooSlow_(timings.warningClock),
      unknownAction_(timings.warningClock),
      sendBufferFull_(timings.warningClock),
      broadcastDropped_(timings.warningClock),
      commitsRefused_(timings.warningClock) {}

void Handler::HandleConnection(const Request& req, const Responder& responder) {
    // Refused before any connection state is built: a 403, and nothing is registered.
    if (!checkSameOrigin(req)) {
        logger_->Rarely(logger::Level::Error, upgradeFailed_, "WebSocket upgrade failed", "error",
                        Error("websocket: request origin not allowed by Upgrader.CheckOrigin"),
                        "remoteAddr", req.remoteAddr);
        responder.send(textResponse(403, "Forbidden"));
        return;
    }
    auto c = std::make_shared<WSConnection>();
    c->ID = generateID();
    c->IP = getClientIP(req);
    c->UserAgent = std::string(req.header("User-Agent"));
    c->remoteAddr = req.remoteAddr;
    c->address = req.peer;
    // The queue is built on the shared pool with the peer's address.
    c->tasks = std::make_shared<SerialQueue>(pool_, c->address);
    ConnOptions options;
    options.readLimit = timings_.readLimit;
    options.pongWait = timings_.pongWait;
    options.pingPeriod = timings_.pingPeriod;
    options.writeWait = timings_.writeWait;
    options.messageWait = timings_.messageWait;
    options.queueSize = timings_.queueSize;
    options.queueBytes = timings_.queueBytes;
    // The connection registers itself through its events once the handshake is accepted.
    auto upgraded = responder.upgradeWebSocket(options, eventsFor(c));
    // A failed upgrade is only logged; registration happens in onOpen, so nothing needs undoing.
    if (!upgraded.ok()) {
        logger_->Rarely(logger::Level::Error, upgradeFailed_, "WebSocket upgrade failed", "error",
                        upgraded.error(), "remoteAddr", req.remoteAddr);
    }
}

// The events come on a network thread; everything that may wait goes to the connection's queue.
ConnEvents Handler::eventsFor(const std::shared_ptr<WSConnection>& c) {
    // Held weakly, so a task that outlives the hub does nothing.
    std::weak_ptr<Handler> weak = weak_from_this();
    // Posts a member function to run later on the connection's queue, with the connection as its
    // argument.
    auto later = [weak, c](void (Handler::*work)(const std::shared_ptr<WSConnection>&)) {
        c->tasks->post([weak, c, work] {
            if (auto self = weak.lock()) ((*self).*work)(c);
        });
    };
    ConnEvents events;
    // Registered as the handshake is accepted, before its answer is sent and before the first
    // message is read: its two records go on the bus, whose subscribers never wait.
    events.onOpen = [weak, c](const std::shared_ptr<Conn>& conn) {
        // Marks the handshake answered so that onClosed knows there is a registration to undo.
        c->answered = true;
        c->conn = conn;
        if (auto self = weak.lock()) self->registerConnection(c);
        // The first read comes only after registration, so the first message's task runs with the
        // connection already in connections_.
        conn->readNext();
    };
    events.onMessage = [weak, c](std::string text) {
        // The message moves into a task, so decoding and routing leave the network thread.
        c->tasks->post([weak, c, text = std::move(text)] {
            if (auto self = weak.lock()) self->handleMessage(c, text);
        });
    };
    events.onTooBig = [later] { later(&Handler::handleTooBig); };
    events.onNoRoom = [later] { later(&Handler::handleNoRoom); };
    events.onTooSlow = [later] { later(&Handler::handleTooSlow); };
    // Write and ping failures are only logged, directly on the network thread.
    events.onWriteFailed = [weak, c](const Error& error) {
        if (auto self = weak.lock()) {
            self->logger_->ClientWarn({c->address}, "Failed to write message", "connID", c->ID,
                                      "error", error);
        }
    };
    events.onPingFailed = [weak, c](const Error& error) {
        if (auto self = weak.lock()) {
            self->logger_->ClientWarn({c->address}, "Failed to send ping", "connID", c->ID, "error",
                                      error);
        }
    };
    events.onClosed = [weak, c](const Error& error) {
        auto self = weak.lock();
        if (!self) return;
        if (!c->answered) {
            // Never registered: nothing to undo.
            self->logger_->Rarely(logger::Level::Error, self->upgradeFailed_,
                                  "WebSocket upgrade failed", "error", error, "remoteAddr",
                                  c->remoteAddr);
            return;
        }
        // Queued behind any message task already posted, so the close is handled after them.
        c->tasks->post([weak, c, error] {
            if (auto hub = weak.lock()) hub->handleClosed(c, error);
        });
    };
    return events;
}

void Handler::registerConnection(const std::shared_ptr<WSConnection>& c) {
    std::size_t total = 0;
    {
        std::unique_lock lock(mu_);
        // Keyed by ID; the count taken under the same lock goes to the log and to
        // OnClientsChanged.
        connections_[c->ID] = c;
        total = connections_.size();
    }
    // Logging and callbacks run outside the lock.
    logger_->ClientInfo({c->address, logger::ClientKind::Connection}, "WebSocket connected", "id",
                        c->ID, "ip", c->IP, "total", total);
    if (callbacks_.OnClientConnected) callbacks_.OnClientConnected(c->ID, c->IP, c->UserAgent);
    if (callbacks_.OnClientsChanged) callbacks_.OnClientsChanged(static_cast<std::int64_t>(total));
}

void Handler::unregister(const std::shared_ptr<WSConnection>& c, const std::string& reason,
                         int closeCode, std::string closeReason) {
    std::size_t total = 0;
    {
        std::unique_lock lock(mu_);
        auto it = connections_.find(c->ID);
        // Only the first call for a connection gets past here, so after handleTooBig the
        // handleClosed that follows reports nothing more and the callbacks fire once per
        // connection.
        if (it == connections_.end() || it->second != c) return;
        connections_.erase(it);
        total = connections_.size();
        // Closed under the exclusive lock, so no SendToClient or Broadcast holding the shared lock
        // can enqueue after it; code 0 ends at once, and any other code writes what is queued and
        // then a close frame.
        if (closeCode != 0) {
            c->conn->closeAfterQueued(closeCode, std::move(closeReason));
        } else {
            c->conn->close();
        }
    }
    logger_->ClientInfo({c->address}, "WebSocket disconnected", "id", c->ID, "ip", c->IP, "reason",
                        reason, "total", total);
    if (callbacks_.OnClientDisconnected) {
        callbacks_.OnClientDisconnected(c->ID, c->IP, c->address, c->UserAgent, reason);
    }
    if (callbacks_.OnClientsChanged) callbacks_.OnClientsChanged(static_cast<std::int64_t>(total));
}

// The command's whole work runs before the connection's next message is read.
void Handler::handleMessage(const std::shared_ptr<WSConnection>& c, const std::string& text) {
    // A failed decode ends the connection and skips readNext, so nothing more is read from it.
    auto msg = decodeEnvelope(text);
    if (!msg.ok()) {
        // Well-formed JSON refused for its depth is told why; other text ends the connection
        // as it is.
        if (msg.error().is(errJsonTooDeep())) {
            unregister(c, "client_closed", kClosePolicyViolation,
                       fmt::format("message nested deeper than {} levels", kMaxJsonDepth));
        } else {
            unregister(c, "client_closed");
        }
        return;
    }
    routeMessage(c, msg->Action, msg->Payload);
    // Only now is the next message read, so one message per connection is in flight at a time.
    c->conn->readNext();
}

void Handler::handleTooBig(const std::shared_ptr<WSConnection>& c) {
    // Without a word the operator's commit would be lost silently.
    logger_->Rarely(logger::Level::Warn, tooLarge_,
                    "WebSocket message too large, closing the connection", "connID", c->ID, "limit",
                    timings_.readLimit);
    // Queued before the close, and closeAfterQueued writes everything queued first, so the browser
    // sees the reason.
    SendToClient(c->ID, "commitError",
                 OrderedJson{{"message", fmt::format("Message too large: the limit is {} bytes",
                                                     timings_.readLimit)}});
    unregister(c, "client_closed", kCloseMessageTooBig);
}

// The server has logged it, at most once a minute.
void Handler::handleNoRoom(const std::shared_ptr<WSConnection>& c) {
    // The text goes out before the try-again-later close frame.
    SendToClient(c->ID, "commitError",
                 OrderedJson{{"message", "Server busy receiving other messages; try again"}});
    unregister(c, "client_closed", kCloseTryAgainLater);
}

// A message trickled in, or begun and left: it holds what it sent of the server's budget only so
// long, as a request body does.
void Handler::handleTooSlow(const std::shared_ptr<WSConnection>& c) {
    // The wait in seconds: 10000 ms gives 10.
    const double seconds = std::chrono::duration<double>(timings_.messageWait).count();
    logger_->Rarely(logger::Level::Warn, tooSlow_,
                    "WebSocket message not received whole in time, closing the connection",
                    "connID", c->ID, "limitSeconds", seconds);
    SendToClient(c->ID, "commitError",
                 OrderedJson{{"message", fmt::format("Message not received whole within {} s; "
                                                     "the connection was closed",
                                                     seconds)}});
    // Per ConnEvents, this close writes what is queued but sends no close frame.
    unregister(c, "client_closed", kClosePolicyViolation);
}

void Handler::handleClosed(const std::shared_ptr<WSConnection>& c, const Error& error) {
    // A close the protocol foresees (normal, going away, without a code, or the peer gone) is
    // no surprise; any other code is, although the client chose it.
    const int code = error.status();
    if (code != 0 && code != 1000 && code != 1001 && code != 1005 && code != 1006) {
        logger_->ClientWarn({c->address}, "Unexpected close error", "connID", c->ID, "error",
                            error);
    }
    // Does nothing more if the hub has already unregistered this connection.
    unregister(c, "client_closed");
}

AddressKey Handler::clientAddress(const std::string& id) {
    std::shared_lock lock(mu_);
    auto it = connections_.find(id);
    // An unknown ID gives an empty AddressKey.
    return it == connections_.end() ? AddressKey() : it->second->address;
}

// Copies the IP under the shared lock; false when the connection is no longer registered.
bool Handler::registeredIP(const std::string& id, std::string& ip) {
    std::shared_lock lock(mu_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    ip = it->second->IP;
    return true;
}

void Handler::routeMessage(const std::shared_ptr<WSConnection>& c, const std::string& action,
                           const std::string& payload) {
    const std::string& id = c->ID;
    if (action == "getStatus") {
        logger_->ClientDebug({c->address}, "Routing 'getStatus' command", "connID", id);
        if (callbacks_.OnGetStatus) callbacks_.OnGetStatus(id, c->address);
    } else if (action == "getSchedule") {
        logger_->ClientDebug({c->address}, "Routing 'getSchedule' command", "connID", id);
        if (callbacks_.OnGetSchedule) callbacks_.OnGetSchedule(id, c->address);
    } else if (action == "commitSchedule") {
        logger_->ClientDebug({c->address}, "Routing 'commitSchedule' command", "connID", id);
        // Checked before the payload reaches OnCommitSchedule; a refused commit counts toward
        // neither rate.
        if (auto refused = commitRate_.admit(c->commits, c->address)) {
            logger_->Rarely(logger::Level::Warn, commitsRefused_,
                            "Commits refused: they come faster than a person commits", "connID", id,
                            "address", c->address.text(), "reason", *refused);
            SendToClient(id, "commitError", OrderedJson{{"message", *refused}});
            return;
        }
        // The payload goes on as raw text, undecoded.
        if (callbacks_.OnCommitSchedule) callbacks_.OnCommitSchedule(id, c->address, payload);
    } else if (action == "startPreview") {
        logger_->ClientDebug({c->address}, "Routing 'startPreview' command", "connID", id);
        std::string ip;
        // Acts only while the connection is still registered, passing the IP read from the
        // registration.
        if (registeredIP(id, ip) && callbacks_.OnStartPreview) {
            callbacks_.OnStartPreview(id, ip, c->address, payload);
        }
    } else if (action == "stopPreview") {
        logger_->ClientDebug({c->address}, "Routing 'stopPreview' command", "connID", id);
        std::string ip;
        if (registeredIP(id, ip) && callbacks_.OnStopPreview) {
            callbacks_.OnStopPreview(id, ip, c->address);
        }
    } else {
        // Unknown actions are only logged; the connection stays open and reads on.
        logger_->Rarely(logger::Level::Warn, unknownAction_, "Unknown message action", "action",
                        action, "connID", id);
    }
}

// The caller holds mu_; the pointer is good only while it does.
WSConnection* Handler::registeredLocked(const std::string& id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        logger_->ClientWarn({}, "Attempted to send to non-existent connection", "connID", id);
        return nullptr;
    }
    return it->second.get();
}

void Handler::enqueueLocked(WSConnection& c, OutgoingText text) {
    // A client that sends commands and reads none of the answers sets this off.
    if (!c.conn->send(std::move(text))) {
        logger_->Rarely(logger::Level::Warn, sendBufferFull_,
                        "Connection send buffer full, dropping message", "connID", c.ID);
    }
}

void Handler::SendToClient(const std::string& id, const std::string& action,
                           const OrderedJson& payload) {
    // Held across look-up and enqueue, so unregister cannot close the queue in between.
    std::shared_lock lock(mu_);
    WSConnection* c = registeredLocked(id);
    if (c == nullptr) return;
    std::string encodedPayload;
    try {
        // encodeJson may throw, and the message is then dropped with a log line.
        encodedPayload = encodeJson(payload);
    } catch (const std::exception& e) {
        logger_->Error("Failed to marshal payload", "error", Error(e.what()), "connID", id);
        return;
    }
    auto message = encodeEnvelope(action, encodedPayload);
    if (!message.ok()) {
        logger_->Error("Failed to marshal message", "error", message.error(), "connID", id);
        return;
    }
    // The whole encoded message goes as the connection's own bytes.
    enqueueLocked(*c, OutgoingText{std::move(message.value()), nullptr, {}});
}

void Handler::SendToClient(const std::string& id, const std::string& action,
                           std::shared_ptr<const std::string> encodedPayload) {
    // A missing payload is sent as null, from one string shared by all such messages.
    static const auto kNull = std::make_shared<const std::string>("null");
    std::shared_lock lock(mu_);
    WSConnection* c = registeredLocked(id);
    if (c == nullptr) return;
    // The head is built per message, while the payload is shared without a copy.
    enqueueLocked(
        *c, OutgoingText{envelopeHead(action), encodedPayload ? std::move(encodedPayload) : kNull,
                         kEnvelopeEnd});
}

void Handler::Broadcast(const std::string& action, std::string_view rawPayload) {
    // Encoded once and shared by every connection's queue.
    auto message = encodeEnvelope(action, rawPayload);
    if (!message.ok()) {
        logger_->Error("Failed to marshal broadcast message", "error", message.error());
        return;
    }
    auto shared = std::make_shared<const std::string>(std::move(message.value()));
    // Taken after encoding, so the lock is held only for the enqueues.
    std::shared_lock lock(mu_);
    for (const auto& [id, c] : connections_) {
        // A full queue drops the broadcast for that connection only.
        if (!c->conn->send(OutgoingText{{}, shared, {}})) {
            // A browser that reads too slowly sets this off at every broadcast.
            logger_->Rarely(logger::Level::Warn, broadcastDropped_,
                            "Connection send buffer full, dropping broadcast", "connID", id);
        }
    }
}

void Handler::CloseAll() {
    // Copied out first: unregister takes the exclusive lock on mu_ itself, which cannot be taken
    // while this loop holds it.
    std::vector<std::shared_ptr<WSConnection>> all;
    {
        std::unique_lock lock(mu_);
        for (const auto& entry : connections_) all.push_back(entry.second);
    }
    logger_->Debug("Closing all WebSocket connections", "count", all.size());
    // Each is closed at once (code 0) and reported with the reason graceful_shutdown.
    for (const auto& c : all) unregister(c, "graceful_shutdown");
}

// Hands limit to the pool's stop and returns its result.
std::vector<std::string> Handler::Stop(std::chrono::milliseconds limit) {
    return pool_->stop(limit);
}

}  // namespace trevanik::webserver::websocket
