// The web server service: one HTTP(S) listener with the routes "/ws", "/whep/", "/hls/" and "/",
// a check of the Host name and optional Basic authentication in front of all of them, and the
// relay between the event bus and the browsers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/config/config.h"
#include "backend/eventbus/eventbus.h"
#include "backend/eventbus/events.h"
#include "backend/logger/logger.h"
#include "backend/webserver/file_tree.h"
#include "backend/webserver/http_server.h"
#include "backend/webserver/internal/websocket/hub.h"
#include "backend/webserver/internal/whep/handler.h"
#include "backend/webserver/preview_requests.h"
#include "base/context.h"
#include "base/pace.h"

namespace trevanik::webserver {

// Time limits and sizes; the defaults are the production values, tests shorten them.
struct Options {
    std::chrono::milliseconds shutdownGrace{5000};
    std::chrono::milliseconds requestReadTimeout{30000};
    std::chrono::milliseconds firstRequestTimeout = HttpServerOptions{}.firstRequestTimeout;
    std::chrono::milliseconds writeStallTimeout{30000};
    std::chrono::milliseconds lingerIdle{2000};  // a refused client's silence before the close
    std::chrono::milliseconds lingerMost{10000};
    std::size_t maxBodyBytes = 1 << 20;
    std::size_t maxBodyBytesHeld = HttpServerOptions{}.maxBodyBytesHeld;
    // The clock of the connection limits (how new and how long idle a connection is); empty:
    // the steady clock.
    std::function<std::chrono::steady_clock::time_point()> connectionClock;
    websocket::Timings hub;
    whep::Options whep;  // its STUN server comes from the configuration
    sourcepreview::Options previews;
};

class WebServer : public std::enable_shared_from_this<WebServer> {
  public:
    // Builds the server and subscribes under "WebServer" at once; never fails. uiFiles is the
    // tree served on "/" (the embedded "frontend/public").
    static std::shared_ptr<WebServer> New(const ContextPtr& parent, const logger::LoggerPtr& log,
                                          const config::WebServerConfig& cfg,
                                          eventbus::EventBus& bus, FileTree uiFiles,
                                          Options options = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Serves until the service context ends, then cleans up once.
    void Run();
    // Cancels the service context once; does not wait.
    void Stop();

    // The port the listener is bound to once it is open (0 when it is not within the wait).
    unsigned short listeningPort(std::chrono::milliseconds wait) const;

  private:
    WebServer(const config::WebServerConfig& cfg, eventbus::EventBus& bus, Options options);
    websocket::Callbacks createWebSocketCallbacks();
    Handler setupRouter(FileTree uiFiles);
    void subscribeToEvents();
    template <class T, class F>
    void subscribe(const char* typeName, F handler);
    template <class MakePayload>
    void broadcastRecord(const char* action, const char* failure, MakePayload make);
    void cleanup();
    // Whether the line about this program change is due: at the pace the OBS client logs its
    // switches whole, which a flood of commits could otherwise set off thousands of times a
    // minute.
    bool programChangeDue(const eventbus::OBSProgramChanged& e);

    const config::WebServerConfig config_;
    logger::LoggerPtr logger_;
    eventbus::EventBus& bus_;
    std::unique_ptr<HttpServer> httpServer_;
    std::shared_ptr<websocket::Handler> wsHandler_;
    std::shared_ptr<whep::Handler> whepHandler_;
    std::unique_ptr<PreviewRequests> previews_;
    ContextPtr ctx_;
    std::atomic<bool> stopOnce_{false};
    std::atomic<bool> cleanupOnce_{false};
    std::vector<eventbus::UnsubscribeFunc> unsubscribeFuncs_;
    const Options options_;
    std::thread shutdownWatcher_;
    std::mutex paceMu_;
    Pace programChanges_;  // guarded by paceMu_
};

}  // namespace trevanik::webserver
