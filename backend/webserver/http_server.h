// The one HTTP or HTTPS listener: one event loop on a small fixed pool of threads, request and
// response records handed to one handler, WebSocket upgrade, and graceful shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/logger/logger.h"
#include "backend/webserver/responder.h"
#include "base/result.h"

namespace trevanik::webserver {

struct HttpServerOptions {
    std::string port;  // as configured; the listener takes every interface
    bool tls = false;
    std::string certFile;  // PEM
    std::string keyFile;   // PEM
    // A request (TLS handshake, headers and body) must arrive within this time, and an idle
    // kept-alive connection is closed after it, so a silent client cannot hold a connection.
    std::chrono::milliseconds requestReadTimeout{std::chrono::seconds(30)};
    // A new connection's first request must arrive whole within this time (and within
    // requestReadTimeout): a connection that sends nothing is not held for long. So must every
    // request's body after its header: a body trickled in is not held for long either.
    std::chrono::milliseconds firstRequestTimeout{std::chrono::seconds(10)};
    // A client that takes none of its answer for this long, however much of it is still to go
    // out, has its connection ended with a reset, which drops what the kernel still holds of the
    // answer. The count starts again with every byte it takes, also while a kept-alive
    // connection waits for its last answer to go out before its next request is read.
    std::chrono::milliseconds writeStallTimeout{std::chrono::seconds(30)};
    // A refused request's connection reads and drops what the client still sends, so that the
    // answer is not lost to a reset: until the client has been silent for lingerIdle, and for at
    // most lingerMost in all.
    std::chrono::milliseconds lingerIdle{std::chrono::seconds(2)};
    std::chrono::milliseconds lingerMost{std::chrono::seconds(10)};
    // A request's line and header fields together; the console's requests need a few KiB.
    std::size_t maxHeaderBytes = 64 * 1024;
    std::size_t maxBodyBytes = 1 << 20;  // far above any SDP offer
    // Bytes that the request bodies being read and handled may hold together, beyond the first
    // 64 KiB of each (which every body may have): a request whose body finds no room is answered
    // 503 before it is read.
    std::size_t maxBodyBytesHeld = 32 * 1024 * 1024;
    int threads = 2;  // run the event loop
    // Connections open at once. When it is reached, for each new one a connection is closed:
    // one that has done nothing yet (no request answered other than refused), of any address,
    // the one accepted first; else one of the address that holds the most, when that holds more
    // than the new one's (one that is no longer new, the longest idle first: no request in
    // progress, no message ever sent on a WebSocket; else the newest, counting a connection of an
    // address that held one long as old as that one); a new one from the address that holds the
    // most takes only the place of one of its own idle ones, or is closed at once. One whose
    // request is being answered is never closed for it.
    std::size_t maxConnections = 1000;
    // For this long after its accept an address's only connection, once its request has come
    // past the checks, is not closed to make way for another address's until it has had its say:
    // it has its first request or message to make.
    std::chrono::milliseconds newConnectionGrace{std::chrono::seconds(5)};
    // The clock of that grace and of how long connections have been idle; empty: the steady
    // clock. Tests pass one they move.
    std::function<std::chrono::steady_clock::time_point()> connectionClock;
    // Connections from one address (IPv6: one /64 network); beyond it that address's new ones are
    // closed at once, so that one machine cannot keep every other out.
    std::size_t maxConnectionsPerAddress = 100;
    // With a password asked for: whether an "Authorization" value holds it. A connection that
    // has given it never makes way for one that has not; so a new connection beyond either cap is
    // judged once its first request's header is read, and waits for that beyond the caps
    // (ConnectionCounts::take). Empty: no password, and a new connection is judged at once.
    std::function<bool(std::string_view authorization)> credentialsMatch;
    // Bytes that all WebSocket connections together may hold in incoming messages, unfinished or
    // waiting to be handled, beyond the first 64 KiB of each (which every message may have: a
    // console's commands and commits of real schedules); a connection whose message finds no room
    // is closed.
    std::size_t maxIncomingMessageBytes = 64 * 1024 * 1024;
    // What of it the connections from one address (IPv6: one /64 network) may hold, so that a few
    // addresses cannot take it all.
    std::size_t maxIncomingMessageBytesPerAddress = maxIncomingMessageBytes / 10;
    // Bytes of incoming WebSocket messages over 64 KiB being handled at once (decoding one takes
    // many times its size); beyond it such a message waits for its turn, in the order of
    // arrival. One is always handled, whatever its size; smaller messages never wait.
    std::size_t maxHandledMessageBytes = 4 * 1024 * 1024;
    // After an accept fails (no descriptors left, say) the next try waits this long.
    std::chrono::milliseconds acceptRetryPause{100};
};

class HttpServer {
  public:
    HttpServer(HttpServerOptions options, Handler handler, logger::LoggerPtr log);
    // Close()s.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens and serves until Shutdown; fails when the listener cannot open or the TLS files
    // cannot be loaded. Returns success once shut down (also when Shutdown came first). The
    // event loop goes on for the WebSocket connections until Close.
    Status ListenAndServe();

    // Closes the listener and idle connections at once, then waits up to the budget for requests
    // in progress; connections handed over as WebSockets are not waited for.
    Status Shutdown(std::chrono::milliseconds budget);

    // Ends every connection still open, WebSockets too, and stops the event loop's threads.
    // Never from a handler or a connection event.
    void Close();

    // The bound port once listening; 0 when the listener is not open within the wait.
    unsigned short waitListening(std::chrono::milliseconds wait) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace trevanik::webserver
