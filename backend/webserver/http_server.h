// The one HTTP or HTTPS listener: a thread per connection, request and response records handed to
// one handler, WebSocket upgrade, and graceful shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "backend/base/result.h"
#include "backend/logger/logger.h"
#include "backend/webserver/http_types.h"

namespace trevanik::webserver {

struct HttpServerOptions {
    std::string port;  // as configured; the listener takes every interface
    bool tls = false;
    std::string certFile;  // PEM
    std::string keyFile;   // PEM
    // A request (TLS handshake, headers and body) must arrive within this time, and an idle
    // kept-alive connection is closed after it, so a silent client cannot hold a thread forever.
    std::chrono::milliseconds requestReadTimeout{std::chrono::seconds(30)};
    // A response write that makes no progress for this long ends the connection.
    std::chrono::milliseconds writeStallTimeout{std::chrono::seconds(30)};
    std::size_t maxHeaderBytes = 1 << 20;
    std::size_t maxBodyBytes = 1 << 20;  // far above any SDP offer
};

class HttpServer {
  public:
    HttpServer(HttpServerOptions options, Handler handler, logger::LoggerPtr log);
    // Closes every connection still open and waits for its thread.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens and serves until Shutdown; fails when the listener cannot open or the TLS files
    // cannot be loaded. Returns success once shut down (also when Shutdown came first).
    Status ListenAndServe();

    // Closes the listener and idle connections at once, then waits up to the budget for requests
    // in progress; connections handed over as WebSockets are not waited for.
    Status Shutdown(std::chrono::milliseconds budget);

    // The bound port once listening; 0 when the listener is not open within the wait.
    unsigned short waitListening(std::chrono::milliseconds wait) const;

    struct State;

  private:
    Status serve();
    std::shared_ptr<State> state_;
};

}  // namespace trevanik::webserver
