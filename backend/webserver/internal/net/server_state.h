// What the listener and the two kinds of session share: the event loop, the connection counts and
// registry, the incoming message budget, the requests in progress, and the two session starters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "backend/webserver/http_server.h"
#include "backend/webserver/internal/net/any_stream.h"
#include "backend/webserver/internal/net/limits.h"

namespace trevanik::webserver::net {

namespace http = beast::http;
using BeastRequest = http::request<http::string_body>;
using Clock = std::chrono::steady_clock;

std::string formatEndpoint(const tcp::endpoint& endpoint);
// IPv4 (also in its IPv6-mapped form) as dotted decimal, IPv6 as usual.
std::string formatAddress(asio::ip::address address);

// A deadline that per-operation use keeps cheap: arming only moves a time, and the timer itself is
// set again only when it fires early or the new deadline is sooner. The pending wait holds the
// owner; stop() lets go of it at once. One owner arms it throughout, with whichever expiry the
// operation it guards needs: the last arm's is the one called.
class Deadline {
  public:
    explicit Deadline(const asio::any_io_executor& ex) : timer_(ex) {}

    // Calls (owner->*OnExpiry)() on the owner's strand once `after` has passed, unless the
    // deadline is armed again, paused or stopped first.
    template <auto OnExpiry, class Owner>
    void arm(std::chrono::milliseconds after, const std::shared_ptr<Owner>& owner) {
        expiry_ = Clock::now() + after;
        active_ = true;
        // The pending wait holds the owner, so a plain pointer to it is enough here; and nothing
        // is allocated, as arming comes with every read and write.
        owner_ = owner.get();
        expire_ = [](void* o) { (static_cast<Owner*>(o)->*OnExpiry)(); };
        if (waiting_ && timerAt_ <= expiry_) return;
        startWait(owner);
    }
    // As arm, unless the deadline is already armed to expire sooner.
    template <auto OnExpiry, class Owner>
    void armAtMost(std::chrono::milliseconds after, const std::shared_ptr<Owner>& owner) {
        if (active_ && expiry_ <= Clock::now() + after) return;
        arm<OnExpiry>(after, owner);
    }
    void pause() { active_ = false; }
    void stop() {
        active_ = false;
        ++gen_;
        waiting_ = false;
        timer_.cancel();
    }

  private:
    void startWait(std::shared_ptr<void> owner) {
        waiting_ = true;
        timerAt_ = expiry_;
        timer_.expires_at(timerAt_);
        timer_.async_wait([this, gen = ++gen_, owner = std::move(owner)](ErrorCode ec) {
            if (ec || gen != gen_) return;
            waiting_ = false;
            if (!active_) return;
            if (Clock::now() < expiry_) return startWait(owner);
            active_ = false;
            expire_(owner_);
        });
    }

    asio::steady_timer timer_;
    void* owner_ = nullptr;
    void (*expire_)(void* owner) = nullptr;
    Clock::time_point expiry_{};
    Clock::time_point timerAt_{};
    bool active_ = false;
    bool waiting_ = false;
    std::uint64_t gen_ = 0;
};

}  // namespace trevanik::webserver::net

namespace trevanik::webserver {

struct HttpServer::State {
    HttpServerOptions options;
    Handler handler;
    logger::LoggerPtr log;
    std::shared_ptr<net::asio::ssl::context> tls;
    // Shared with every session, so that it outlives the last one whatever holds it.
    std::shared_ptr<net::asio::io_context> ioc = std::make_shared<net::asio::io_context>();

    net::ConnectionCounts sockets;
    // What the caps closed and refused (settleAdmission).
    RareWarning refused;
    RareWarning refusedAddress;
    RareWarning madeWay;
    RareWarning addressMadeWay;
    RareWarning waitingMadeWay;
    net::ReceiveBudget incoming;  // unfinished and unhandled WebSocket messages
    RareWarning incomingFull;
    RareWarning incomingAddressFull;
    net::HandlingTurns turns;  // large WebSocket messages being handled
    net::ByteBudget bodies;    // request bodies being read and handled
    RareWarning bodiesFull;

    // Read on every request without the lock.
    std::atomic<bool> shuttingDown{false};  // no new requests; idle connections close
    std::atomic<int> activeRequests{0};

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool closed = false;  // Close() has begun
    bool listening = false;
    bool serveEnded = false;
    unsigned short port = 0;
    std::map<net::Connection*, std::weak_ptr<net::Connection>> connections;
    std::vector<std::thread> threads;
    int threadsRunning = 0;
    std::optional<net::asio::executor_work_guard<net::asio::io_context::executor_type>> work;
    std::function<void()> closeListener;

    // Registry for shutdown; a connection refused because the server is closing is closed at once.
    bool add(const std::shared_ptr<net::Connection>& c);
    void remove(net::Connection* c);
    void requestStarted();
    void requestEnded();
};

}  // namespace trevanik::webserver

namespace trevanik::webserver::net {

using State = HttpServer::State;

// Carries out what the caps decided for a new connection, as it is accepted or, when it waited
// for that, as its first request's header is read: closes the connection that made way for it,
// and says (at most once a minute for each kind) what was closed or refused. False when the new
// connection has no place and is to close at once.
bool settleAdmission(State& st, ConnectionCounts::Admission& admission,
                     const asio::ip::address& remote);

// Serves HTTP on an accepted socket until it closes or is upgraded.
void startHttpSession(const std::shared_ptr<State>& st, tcp::socket socket,
                      std::unique_ptr<Slot> slot);

// Answers the WebSocket handshake of req on the stream and runs the connection; the result is
// the hub's handle, usable at once.
std::shared_ptr<websocket::Conn> startWebSocketSession(const std::shared_ptr<State>& st,
                                                       AnyStream stream, BeastRequest req,
                                                       std::unique_ptr<Slot> slot,
                                                       const websocket::ConnOptions& options,
                                                       websocket::ConnEvents events);

}  // namespace trevanik::webserver::net
