/*
 * Builds the web server from a WebSocket hub for browsers, a WHEP handler for WebRTC viewers,
 * preview requests, and an HTTP server whose router sends each path to one of them or to static
 * files. Browser messages reach the event bus through callbacks that hold only weak pointers, and
 * bus records are relayed back to one browser or broadcast to all. The object has to be owned by a
 * shared_ptr, as New arranges, because callbacks and subscriptions take weak_from_this. Run serves
 * until the context is cancelled, then cleanup stops previews, closes connections and
 * unsubscribes, once.
 */
#include "backend/webserver/webserver.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "backend/eventbus/events_json.h"
#include "backend/webserver/auth.h"
#include "backend/webserver/host_check.h"
#include "backend/webserver/local_ips.h"
#include "backend/webserver/static_files.h"
#include "base/go_json.h"

namespace trevanik::webserver {

namespace ev = trevanik::eventbus;

namespace {

std::string titleOrNone(const ev::ProgramPtr& p) {
    // A title comes from a committed schedule: as long as the client made it.
    return p && !p->Title.empty() ? logger::clientText(p->Title) : "<none>";
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

WebServer::WebServer(const config::WebServerConfig& cfg, ev::EventBus& bus, Options options)
    : config_(cfg), bus_(bus), options_(options) {}

std::shared_ptr<WebServer> WebServer::New(const ContextPtr& parent, const logger::LoggerPtr& log,
                                          const config::WebServerConfig& cfg, ev::EventBus& bus,
                                          FileTree uiFiles, Options options) {
    // Shared ownership comes before createWebSocketCallbacks and subscribeToEvents, since
    // weak_from_this is empty until a shared_ptr owns the object.
    std::shared_ptr<WebServer> s(new WebServer(cfg, bus, options));
    s->logger_ = log->WithModule("webserver");
    s->unsubscribeFuncs_.reserve(4);
    // Run's shutdown watcher waits on this child context, and Stop and the destructor cancel it.
    s->ctx_ = parent->child();
    websocket::Timings hub = options.hub;
    hub.readLimit = static_cast<std::size_t>(cfg.MaxMessageBytes);
    // Two of the largest messages may wait behind the one being sent, so a real schedule always
    // gets through to a browser that keeps reading.
    hub.queueBytes = 2 * hub.readLimit;
    // The callbacks are built here, after s is shared, and the hub keeps them for every
    // connection.
    s->wsHandler_ = websocket::Handler::New(s->logger_, s->createWebSocketCallbacks(), hub);
    whep::Options whepOptions = options.whep;
    whepOptions.stunServer = cfg.StunServer;
    whepOptions.maxSessions = cfg.MaxWhepSessions;
    whepOptions.maxSessionsPerAddress = cfg.MaxWhepSessionsPerAddress;
    s->whepHandler_ = whep::Handler::New(
        s->logger_,
        [weak = std::weak_ptr<WebServer>(s)](int count) {
            if (auto server = weak.lock()) {
                ev::Publish(server->bus_, ev::WebRTCConnectionsChanged{GoTime::now(), count});
            }
        },
        whepOptions);
    sourcepreview::Options previewOptions = options.previews;
    previewOptions.maxRunning = static_cast<std::size_t>(cfg.MaxPreviews);
    s->previews_ = std::make_unique<PreviewRequests>(
        s->logger_, cfg.HlsPath, previewOptions,
        [hub = s->wsHandler_](const std::string& id, const std::string& action,
                              const OrderedJson& payload) {
            hub->SendToClient(id, action, payload);
        });
    HttpServerOptions http;
    http.threads = cfg.IOThreads;
    http.maxConnections = static_cast<std::size_t>(cfg.MaxConnections);
    http.maxConnectionsPerAddress = static_cast<std::size_t>(cfg.MaxConnectionsPerAddress);
    // Sixteen browsers may send a message of the largest size at the same time; one address may
    // hold its share of connections of that, and at least one message of the largest size. Behind
    // a reverse proxy, whose address every user shares, a larger share of connections gives it
    // a larger share here too.
    http.maxIncomingMessageBytes = 16 * hub.readLimit;
    // Integer division comes first. With a 1,000,000-byte limit, 100 connections and 5 per
    // address, 16,000,000 / 100 × 5 = 800,000, so the floor of one message, 1,000,000, applies.
    http.maxIncomingMessageBytesPerAddress =
        std::max(hub.readLimit, http.maxIncomingMessageBytes / http.maxConnections *
                                    http.maxConnectionsPerAddress);
    // One message of the largest size is decoded at a time; the others wait their turn.
    http.maxHandledMessageBytes = hub.readLimit;
    http.port = cfg.Port;
    http.tls = cfg.EnableTLS;
    http.certFile = cfg.CertFilePath;
    http.keyFile = cfg.KeyFilePath;
    http.requestReadTimeout = options.requestReadTimeout;
    http.firstRequestTimeout = options.firstRequestTimeout;
    http.writeStallTimeout = options.writeStallTimeout;
    http.lingerIdle = options.lingerIdle;
    http.lingerMost = options.lingerMost;
    http.maxBodyBytes = options.maxBodyBytes;
    http.maxBodyBytesHeld = options.maxBodyBytesHeld;
    http.connectionClock = options.connectionClock;
    // Credentials are only checked when both user and password are set.
    if (!cfg.User.empty() && !cfg.Password.empty()) {
        http.credentialsMatch = [user = cfg.User, password = cfg.Password](std::string_view given) {
            return basicCredentialsMatch(given, user, password);
        };
    }
    s->httpServer_ =
        std::make_unique<HttpServer>(http, s->setupRouter(std::move(uiFiles)), s->logger_);
    // Subscriptions start last, once wsHandler_ and whepHandler_ exist for their handlers to use.
    s->subscribeToEvents();
    return s;
}

WebServer::~WebServer() {
    // Cancelling wakes the shutdown watcher, whose thread uses this, so it is joined before the
    // members go away.
    ctx_->cancel();
    if (shutdownWatcher_.joinable()) shutdownWatcher_.join();
}

websocket::Callbacks WebServer::createWebSocketCallbacks() {
    std::weak_ptr<WebServer> weak = weak_from_this();
    websocket::Callbacks cb;
    cb.OnClientConnected = [weak](const std::string& id, const std::string& ip,
                                  const std::string& userAgent) {
        if (auto s = weak.lock()) {
            ev::Publish(s->bus_, ev::WebSocketClientConnected{id, ip, userAgent, GoTime::now()});
        }
    };
    cb.OnClientDisconnected = [weak](const std::string& id, const std::string& ip,
                                     const AddressKey& address, const std::string& userAgent,
                                     const std::string& reason) {
        // If the server is already gone, the disconnection is dropped. Otherwise the client's
        // preview is stopped before the disconnection is published.
        auto s = weak.lock();
        if (!s) return;
        s->previews_->handleClientDisconnected(id, ip, address, reason);
        ev::Publish(s->bus_,
                    ev::WebSocketClientDisconnected{id, ip, userAgent, reason, GoTime::now()});
    };
    cb.OnClientsChanged = [weak](std::int64_t count) {
        if (auto s = weak.lock()) {
            ev::Publish(s->bus_, ev::WebSocketClientsChanged{GoTime::now(), count});
        }
    };
    cb.OnGetSchedule = [weak](const std::string& id, const AddressKey& address) {
        if (auto s = weak.lock()) ev::Publish(s->bus_, ev::GetScheduleRequested{id, address});
    };
    cb.OnCommitSchedule = [weak](const std::string& id, const AddressKey& address,
                                 const std::string& payload) {
        if (auto s = weak.lock()) {
            ev::Publish(s->bus_, ev::CommitScheduleRequested{id, payload, address});
        }
    };
    cb.OnGetStatus = [weak](const std::string& id, const AddressKey& address) {
        if (auto s = weak.lock()) ev::Publish(s->bus_, ev::GetStatusRequested{id, address});
    };
    cb.OnStartPreview = [weak](const std::string& id, const std::string& ip,
                               const AddressKey& address, const std::string& payload) {
        if (auto s = weak.lock()) s->previews_->handleStartPreview(id, ip, address, payload);
    };
    cb.OnStopPreview = [weak](const std::string& id, const std::string& ip,
                              const AddressKey& address) {
        if (auto s = weak.lock()) s->previews_->handleStopPreview(id, ip, address);
    };
    return cb;
}

Handler WebServer::setupRouter(FileTree uiFiles) {
    // Taken by value so the router captures nothing from the server itself.
    const std::string hlsPath = config_.HlsPath;
    // The hub, not the server, is held by every request, so no request keeps the server alive.
    Handler router = [hub = wsHandler_, whep = whepHandler_, hlsPath, ui = std::move(uiFiles)](
                         const Request& req, Responder res) {
        const std::string_view path = req.path;
        // WHEP answers an unreadable offer itself, with its CORS headers.
        if (req.bodyTooLarge && !hasPrefix(path, "/whep/")) {
            res.send(textResponse(413, "413 Request Entity Too Large"));
            return;
        }
        if (path == "/ws") {
            hub->HandleConnection(req, res);
        } else if (hasPrefix(path, "/whep/")) {
            // The WHEP handler answers through a callback holding a copy of the responder, so it
            // may answer from any thread.
            whep->HandleWhepRequest(req, [res](Response r) { res.send(std::move(r)); });
        } else if (hasPrefix(path, "/hls/")) {
            // substr(5) drops "/hls/": "/hls/abc/index.m3u8" looks up "abc/index.m3u8" below
            // hlsPath.
            serveFolder(hlsPath, path.substr(5), req, res);
        } else {
            serveTree(ui, path, req, res);
        }
    };
    // The server's own host names plus the configured ones are the allowed Host values.
    std::vector<std::string> hostNames = ownHostNames();
    hostNames.insert(hostNames.end(), config_.AllowedHosts.begin(), config_.AllowedHosts.end());
    // Host checking is the outermost layer, then basic authentication, then the router.
    return requireAllowedHost(AllowedHosts(hostNames), logger_,
                              requireBasicAuth(config_.User, config_.Password, std::move(router)));
}

template <class T, class F>
void WebServer::subscribe(const char* typeName, F handler) {
    std::weak_ptr<WebServer> weak = weak_from_this();
    auto sub = ev::Subscribe<T>(bus_, "WebServer", [weak, handler](const T& record) {
        if (auto s = weak.lock()) handler(*s, record);
    });
    if (!sub.ok()) {
        logger_->Error("Failed to subscribe to event", "topic", typeName, "error", sub.error());
        return;
    }
    unsubscribeFuncs_.push_back(std::move(sub.value()));
}

void WebServer::subscribeToEvents() {
    logger_->Debug("WebServer subscribing to application events.");
    subscribe<ev::MediaSourceReady>(
        "MediaSourceReady", [](WebServer& s, const ev::MediaSourceReady& e) {
            s.logger_->Debug("Received MediaSourceReady, relaying tracks to WHEP handler.");
            s.whepHandler_->SetTracks(e.VideoTrack, e.AudioTrack);
        });
    subscribe<ev::MediaSourceStopped>(
        "MediaSourceStopped", [](WebServer& s, const ev::MediaSourceStopped& e) {
            s.logger_->Debug("Received MediaSourceStopped, relaying to WHEP handler.", "reason",
                             e.Reason);
            s.whepHandler_->SetTracks(nullptr, nullptr);
        });
    subscribe<ev::WebSocketSendMessageToClient>(
        "WebSocketSendMessageToClient",
        [](WebServer& s, const ev::WebSocketSendMessageToClient& e) {
            // The line is logged under the client's peer address, looked up from its ID.
            s.logger_->ClientDebug({s.wsHandler_->clientAddress(e.ClientID)},
                                   "Relaying message to specific WebSocket client", "clientID",
                                   e.ClientID, "messageType", e.MessageType);
            s.wsHandler_->SendToClient(e.ClientID, e.MessageType, e.Payload);
        });
    subscribe<ev::WebSocketBroadcastMessage>(
        "WebSocketBroadcastMessage", [](WebServer& s, const ev::WebSocketBroadcastMessage& e) {
            s.logger_->Debug("Broadcasting message to all WebSocket clients", "messageType",
                             e.MessageType);
            s.wsHandler_->Broadcast(e.MessageType, e.Payload);
        });
    subscribe<ev::OBSProgramChanged>(
        "OBSProgramChanged", [](WebServer& s, const ev::OBSProgramChanged& e) {
            // The debug line is paced by programChangeDue, but the broadcast goes out for every
            // change.
            if (s.programChangeDue(e)) {
                s.logger_->Debug("OBS program changed", "previousProgram",
                                 titleOrNone(e.PreviousProgram), "currentProgram",
                                 titleOrNone(e.CurrentProgram), "offsetMs", e.SeekOffsetMs);
            }
            s.broadcastRecord("obsProgramChanged", "Failed to marshal OBSProgramChanged payload",
                              [&] { return ev::toJson(e); });
        });
    subscribe<ev::OBSConnected>("OBSConnected", [](WebServer& s, const ev::OBSConnected& e) {
        s.logger_->Debug("OBS connected, broadcasting to clients", "version", e.OBSVersion);
        s.broadcastRecord("obsConnected", "Failed to marshal OBSConnected payload",
                          [&] { return ev::toJson(e); });
    });
    subscribe<ev::OBSDisconnected>(
        "OBSDisconnected", [](WebServer& s, const ev::OBSDisconnected& e) {
            s.logger_->Debug("OBS disconnected, broadcasting to clients");
            s.broadcastRecord("obsDisconnected", "Failed to marshal OBSDisconnected payload", [&] {
                OrderedJson payload;
                payload["reason"] = "disconnected";
                payload["timestamp"] = formatRFC3339Nano(e.Timestamp);
                return payload;
            });
        });
    subscribe<ev::OBSVirtualCamStarted>(
        "OBSVirtualCamStarted", [](WebServer& s, const ev::OBSVirtualCamStarted& e) {
            s.logger_->Debug("VirtualCam started, broadcasting to clients");
            s.broadcastRecord("virtualCamStarted", "Failed to marshal VirtualCamStarted payload",
                              [&] { return ev::toJson(e); });
        });
    subscribe<ev::OBSVirtualCamStopped>(
        "OBSVirtualCamStopped", [](WebServer& s, const ev::OBSVirtualCamStopped& e) {
            s.logger_->Debug("VirtualCam stopped, broadcasting to clients");
            s.broadcastRecord("virtualCamStopped", "Failed to marshal VirtualCamStopped payload",
                              [&] { return ev::toJson(e); });
        });
    subscribe<ev::StatusResponse>("StatusResponse", [](WebServer& s, const ev::StatusResponse& e) {
        s.logger_->ClientDebug({s.wsHandler_->clientAddress(e.ClientID)},
                               "Received status response, sending to client", "clientID",
                               e.ClientID);
        OrderedJson payload;
        payload["obsConnected"] = e.OBSConnected;
        payload["obsVersion"] = e.OBSVersion;
        payload["virtualCamActive"] = e.VirtualCamActive;
        // The status goes only to the client that asked for it.
        s.wsHandler_->SendToClient(e.ClientID, "currentStatus", payload);
    });
}

bool WebServer::programChangeDue(const ev::OBSProgramChanged& e) {
    // An absent current program enters the pace check as an empty optional.
    std::optional<std::string> current;
    if (e.CurrentProgram) current = e.CurrentProgram->ID;
    // paceMu_ serialises use of programChanges_ across bus handlers.
    std::lock_guard lock(paceMu_);
    return programChanges_.due(current, Pace::Clock::now());
}

template <class MakePayload>
void WebServer::broadcastRecord(const char* action, const char* failure, MakePayload make) {
    std::string payload;
    try {
        // make runs inside the try, so a failure building or encoding the payload is logged and
        // nothing is broadcast.
        payload = encodeJson(make());
    } catch (const std::exception& e) {
        logger_->Error(failure, "error", Error(e.what()));
        return;
    }
    wsHandler_->Broadcast(action, payload);
}

void WebServer::Run() {
    logger_->InfoGui("WebServer starting", "port", config_.Port, "tls", config_.EnableTLS);
    ev::Publish(
        bus_, ev::WebServerStarted{config_.Port, config_.EnableTLS, getLocalIPs(), GoTime::now()});
    // A second Run starts no second watcher.
    if (!shutdownWatcher_.joinable()) {
        // The watcher turns cancellation of ctx_ into a graceful Shutdown bounded by
        // options_.shutdownGrace.
        shutdownWatcher_ = std::thread([this] {
            ctx_->wait();
            logger_->InfoGui("Context cancelled, initiating web server shutdown.");
            Status st = httpServer_->Shutdown(options_.shutdownGrace);
            if (!st.ok())
                logger_->Error("HTTP server graceful shutdown failed", "error", st.error());
        });
    }
    Status served = httpServer_->ListenAndServe();
    if (served.ok()) {
        logger_->InfoGui("WebServer stopped gracefully.");
    } else {
        logger_->Error("WebServer stopped with an error", "error", served.error());
    }
    // Cleanup runs whether serving ended cleanly or with an error, and at most once.
    cleanup();
    // Requests still in progress had their grace in the watcher's shutdown; what is left (and
    // the event loop) ends now.
    if (served.ok() && shutdownWatcher_.joinable()) shutdownWatcher_.join();
    // The watcher is joined above only after a clean stop. After an error the context may not be
    // cancelled, and the destructor's cancel and join release the watcher later.
    httpServer_->Close();
    // The last disconnections' callbacks publish on the bus; they end, and the hub's threads
    // with them, before Run returns.
    if (auto late = wsHandler_->Stop(options_.shutdownGrace); !late.empty()) {
        // Tasks that outlive the grace period are logged, and Run returns anyway.
        logger_->Error("Tasks did not end in time", "tasks", late, "wait", options_.shutdownGrace);
    }
}

void WebServer::cleanup() {
    // Only the first call cleans up.
    if (cleanupOnce_.exchange(true)) return;
    logger_->Debug("Cleaning up WebServer resources.");
    // Every preview at once, within one grace period, and its folder removed before the
    // connections close; their disconnections then find no preview left to stop.
    previews_->shutdown();
    // Connections close after previews are gone, and WHEP sessions are shut down next.
    wsHandler_->CloseAll();
    whepHandler_->Shutdown();
    logger_->Debug("Unsubscribing from all events.");
    // Unsubscribing before WebServerStopped is published stops the server relaying any further
    // records.
    for (auto& unsubscribe : unsubscribeFuncs_) unsubscribe();
    unsubscribeFuncs_.clear();
    ev::Publish(bus_, ev::WebServerStopped{"graceful_shutdown", GoTime::now()});
}

void WebServer::Stop() {
    // Only the first call logs and cancels; the watcher started by Run then shuts the HTTP server
    // down.
    if (stopOnce_.exchange(true)) return;
    logger_->InfoGui("Stop requested for WebServer.");
    ctx_->cancel();
}

// Waits up to wait while asking the HTTP server which port it listens on.
unsigned short WebServer::listeningPort(std::chrono::milliseconds wait) const {
    return httpServer_->waitListening(wait);
}

}  // namespace trevanik::webserver
