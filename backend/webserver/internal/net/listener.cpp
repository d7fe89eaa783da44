// The listener and the event loop: a small fixed pool of threads runs one io_context; connections
// are accepted up to the cap, a failed accept is tried again after a pause, and shutdown closes
// what the loop serves before its threads stop.
#include <fmt/format.h>

#include "backend/webserver/internal/net/response_writer.h"
#include "backend/webserver/internal/net/server_state.h"

namespace trevanik::webserver {

namespace net {

std::string formatAddress(asio::ip::address addr) {
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    return addr.to_string();
}

std::string formatEndpoint(const tcp::endpoint& ep) {
    if (ep.address().is_v6() && !ep.address().to_v6().is_v4_mapped()) {
        return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    }
    return fmt::format("{}:{}", formatAddress(ep.address()), ep.port());
}

bool settleAdmission(State& st, ConnectionCounts::Admission& admission,
                     const asio::ip::address& remote) {
    const auto& o = st.options;
    std::size_t times = 0;
    switch (admission.taken) {
        case ConnectionCounts::Taken::Yes:
        case ConnectionCounts::Taken::Waiting:
            if (!admission.madeWay) return true;
            admission.madeWay->closeNow();
            if (admission.waited) {
                if (st.waitingMadeWay.due(times)) {
                    st.log->Warn(
                        "Too many new connections wait for their first request; closing the one "
                        "waiting longest for each new one",
                        "limit", ConnectionCounts::waitingMost(o.maxConnections), "closed", times);
                }
            } else if (admission.sameAddress) {
                if (st.addressMadeWay.due(times)) {
                    st.log->Warn(
                        "Too many connections from one address; closing its longest idle one "
                        "for each new one",
                        "address", formatAddress(remote), "limit", o.maxConnectionsPerAddress,
                        "closed", times);
                }
            } else if (st.madeWay.due(times)) {
                st.log->Warn(
                    "Too many connections; closing one of the address that holds the most for "
                    "each new one",
                    "limit", o.maxConnections, "closed", times);
            }
            return true;
        case ConnectionCounts::Taken::ServerFull:
            if (st.refused.due(times)) {
                st.log->Warn("Too many connections; closing new ones at once", "limit",
                             o.maxConnections, "refused", times);
            }
            return false;
        case ConnectionCounts::Taken::AddressFull:
            if (st.refusedAddress.due(times)) {
                st.log->Warn(
                    "Too many connections from one address; closing its new ones "
                    "at once",
                    "address", formatAddress(remote), "limit", o.maxConnectionsPerAddress,
                    "refused", times);
            }
            return false;
    }
    return false;
}

}  // namespace net

bool HttpServer::State::add(const std::shared_ptr<net::Connection>& c) {
    std::lock_guard lock(mu);
    if (closed) return false;
    connections[c.get()] = c;
    return true;
}

void HttpServer::State::remove(net::Connection* c) {
    std::lock_guard lock(mu);
    connections.erase(c);
    if (closed) cv.notify_all();
}

void HttpServer::State::requestStarted() {
    activeRequests.fetch_add(1);
}

void HttpServer::State::requestEnded() {
    // Only a shutdown waits for the count.
    if (activeRequests.fetch_sub(1) == 1 && shuttingDown.load()) {
        std::lock_guard lock(mu);
        cv.notify_all();
    }
}

namespace {

using namespace net;

// What the kernel may hold unread for one connection (it doubles this for its bookkeeping):
// twice loopback's largest segment, so that a window never shrinks below one. What it may hold
// of the answers: kSendBufferBytes, with the rest of their writing.
constexpr int kReceiveBuffer = 128 * 1024;

// Accepts one connection after another on a strand of its own.
class Listener : public std::enable_shared_from_this<Listener> {
  public:
    explicit Listener(std::shared_ptr<State> st)
        : st_(std::move(st)),
          strand_(asio::make_strand(*st_->ioc)),
          acceptor_(strand_),
          retry_(strand_) {}

    Status open(unsigned short port) {
        ErrorCode ec;
        // Every interface, IPv6 and IPv4 alike; IPv4 alone where the machine has no IPv6.
        acceptor_.open(tcp::v6(), ec);
        if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
        tcp::endpoint endpoint(tcp::v6(), port);
        if (ec) {
            ErrorCode ignored;
            acceptor_.close(ignored);
            ec = {};
            acceptor_.open(tcp::v4(), ec);
            endpoint = tcp::endpoint(tcp::v4(), port);
        }
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        // Inherited by every accepted socket. Left to itself the kernel grows the receive buffer
        // of a client that keeps sending while its command waits to megabytes, and the send
        // buffer of one that asks and never reads to 4 MiB; a few hundred such clients put the
        // machine's TCP memory under pressure, where every connection stalls, the console's and
        // OBS's among them.
        if (!ec) acceptor_.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return Error(fmt::format("listen tcp :{}: {}", st_->options.port, ec.message()));
        return {};
    }

    unsigned short port() { return acceptor_.local_endpoint().port(); }

    void start() {
        asio::post(strand_, [self = shared_from_this()] { self->acceptNext(); });
    }

    void close() {
        asio::post(strand_, [self = shared_from_this()] {
            ErrorCode ec;
            self->acceptor_.close(ec);
            self->retry_.cancel();
            self->ended();
        });
    }

  private:
    void acceptNext() {
        acceptor_.async_accept(asio::make_strand(*st_->ioc),
                               [self = shared_from_this()](ErrorCode ec, tcp::socket socket) {
                                   self->onAccept(ec, std::move(socket));
                               });
    }

    void onAccept(ErrorCode ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return ended();
        std::size_t times = 0;
        if (ec) {
            // Out of descriptors or memory: the connection waits in the backlog meanwhile.
            if (failedAccepts_.due(times)) {
                st_->log->Warn("Accepting a connection failed; trying again shortly", "error",
                               Error(ec.message()), "times", times);
            }
            retry_.expires_after(st_->options.acceptRetryPause);
            retry_.async_wait([self = shared_from_this()](ErrorCode waited) {
                if (!waited && self->acceptor_.is_open()) self->acceptNext();
            });
            return;
        }
        admit(std::move(socket));
        acceptNext();
    }

    // Within both caps the connection is served; beyond them a connection makes way for it
    // (ConnectionCounts::take), or, with a password asked for, it waits for its first request's
    // header. With none to make way it is closed at once.
    void admit(tcp::socket socket) {
        ErrorCode ec;
        const auto remote = socket.remote_endpoint(ec);
        if (ec) return;  // gone already
        // The one key of this client for every rule that counts it, from here on.
        const AddressKey key(remote.address());
        const auto& o = st_->options;
        auto admission = st_->sockets.take(key, o.maxConnections, o.maxConnectionsPerAddress,
                                           static_cast<bool>(o.credentialsMatch));
        if (!settleAdmission(*st_, admission, remote.address())) return socket.close(ec);
        startHttpSession(st_, std::move(socket), std::move(admission.slot));
    }

    void ended() {
        std::lock_guard lock(st_->mu);
        st_->listening = false;
        st_->cv.notify_all();
    }

    std::shared_ptr<State> st_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    RareWarning failedAccepts_;
};

Result<unsigned short> parsePort(const std::string& text) {
    unsigned value = 0;
    if (text.empty() || text.size() > 5) return Error(fmt::format("unknown port {}", text));
    for (char c : text) {
        if (c < '0' || c > '9') return Error(fmt::format("unknown port {}", text));
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return Error(fmt::format("invalid port {}", text));
    return static_cast<unsigned short>(value);
}

Result<std::shared_ptr<asio::ssl::context>> loadTls(const HttpServerOptions& o) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    ErrorCode ec;
    ctx->use_certificate_chain_file(o.certFile, ec);
    if (ec) {
        return Error(
            fmt::format("failed to load TLS certificate {}: {}", o.certFile, ec.message()));
    }
    ctx->use_private_key_file(o.keyFile, asio::ssl::context::pem, ec);
    if (ec) return Error(fmt::format("failed to load TLS key {}: {}", o.keyFile, ec.message()));
    return ctx;
}

// One thread of the loop; a fault that escapes a handler ends only that handler.
void runLoop(const std::shared_ptr<State>& st) {
    for (;;) {
        try {
            st->ioc->run();
            break;
        } catch (const std::exception& e) {
            st->log->Error("Web server task ended by a fault", "error", Error(e.what()));
        } catch (...) {
            st->log->Error("Web server task ended by a fault", "error", Error("unknown fault"));
        }
    }
    std::lock_guard lock(st->mu);
    --st->threadsRunning;
    st->cv.notify_all();
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions options, Handler handler, logger::LoggerPtr log)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->turns.setLimit(state_->options.maxHandledMessageBytes);
    state_->sockets.setGrace(state_->options.newConnectionGrace, state_->options.connectionClock);
    state_->handler = std::move(handler);
    state_->log = std::move(log);
}

HttpServer::~HttpServer() {
    Close();
}

namespace {

// Opens the listener, starts the loop's threads and waits until the listener has closed.
Status serve(const std::shared_ptr<HttpServer::State>& st) {
    {
        std::lock_guard lock(st->mu);
        if (st->shuttingDown) return {};
    }
    auto port = parsePort(st->options.port);
    if (!port.ok()) {
        return Error::wrap(fmt::format("listen tcp :{}", st->options.port), port.error());
    }
    if (st->options.tls) {
        auto tls = loadTls(st->options);
        if (!tls.ok()) return tls.error();
        st->tls = std::move(tls.value());
    }
    auto listener = std::make_shared<Listener>(st);
    if (Status opened = listener->open(port.value()); !opened.ok()) return opened;

    std::unique_lock lock(st->mu);
    if (st->shuttingDown) return {};
    st->work.emplace(st->ioc->get_executor());
    for (int i = 0; i < std::max(1, st->options.threads); ++i) {
        try {
            st->threads.emplace_back([st] { runLoop(st); });
            ++st->threadsRunning;
        } catch (const std::system_error& e) {
            st->log->Error("Could not start a web server thread", "error", Error(e.what()));
        }
    }
    if (st->threads.empty()) return Error("listen: no thread could be started");
    // Weak: the listener holds the state, so a strong hold here was a cycle that kept the state,
    // its handler and all the handler holds alive after the server had gone. While it serves,
    // this function holds the listener.
    st->closeListener = [weak = std::weak_ptr<Listener>(listener)] {
        if (auto l = weak.lock()) l->close();
    };
    st->listening = true;
    st->port = listener->port();
    st->cv.notify_all();
    listener->start();
    st->cv.wait(lock, [&] { return !st->listening; });
    return {};
}

}  // namespace

Status HttpServer::ListenAndServe() {
    Status result = serve(state_);
    std::lock_guard lock(state_->mu);
    state_->serveEnded = true;
    state_->cv.notify_all();
    return result;
}

namespace {

// Stops accepting and tells every open connection, outside the lock, to close: only when idle
// for a shutdown, at once for Close.
bool stopAccepting(HttpServer::State& st, bool close) {
    std::vector<std::weak_ptr<net::Connection>> open;
    {
        std::lock_guard lock(st.mu);
        if (close && st.closed) return false;
        st.closed = st.closed || close;
        st.shuttingDown = true;
        if (st.closeListener) st.closeListener();
        for (const auto& entry : st.connections) open.push_back(entry.second);
        st.cv.notify_all();
    }
    for (const auto& weak : open) {
        auto c = weak.lock();
        if (!c) continue;
        if (close) {
            c->closeNow();
        } else {
            c->closeIfIdle();
        }
    }
    return true;
}

}  // namespace

Status HttpServer::Shutdown(std::chrono::milliseconds budget) {
    auto& st = state_;
    stopAccepting(*st, false);
    std::unique_lock lock(st->mu);
    if (!st->cv.wait_for(lock, budget, [&] { return st->activeRequests <= 0; })) {
        return Error("context deadline exceeded");
    }
    return {};
}

void HttpServer::Close() {
    auto& st = state_;
    if (!stopAccepting(*st, true)) return;
    std::unique_lock lock(st->mu);
    // Closing ends every operation of every connection, so the loop runs out of work.
    st->cv.wait_for(lock, std::chrono::seconds(2), [&] { return st->connections.empty(); });
    st->work.reset();
    if (!st->cv.wait_for(lock, std::chrono::seconds(2), [&] { return st->threadsRunning == 0; })) {
        st->ioc->stop();
    }
    std::vector<std::thread> threads = std::move(st->threads);
    lock.unlock();
    for (auto& t : threads) t.join();
    // What the loop left behind lets go of its connections now, not when the loop is destroyed.
    st->ioc->restart();
    st->ioc->poll();
}

unsigned short HttpServer::waitListening(std::chrono::milliseconds wait) const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, wait, [this] {
        return state_->port != 0 || state_->shuttingDown || state_->serveEnded;
    });
    return state_->port;
}

}  // namespace trevanik::webserver
