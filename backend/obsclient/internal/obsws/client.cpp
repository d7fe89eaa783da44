// The only translation unit of the client that includes Beast.
#include "backend/obsclient/internal/obsws/client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "backend/obsclient/internal/obsws/auth.h"
#include "backend/obsclient/internal/obsws/event_queue.h"

namespace trevanik::obsclient::obsws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

// The data on success; otherwise an error naming the request type and OBS's code, plus OBS's
// comment when one came, with the code attached via withStatus.
Result<json> responseResult(const Response& r) {
    if (r.success) return r.data;
    std::string text = fmt::format("request {} failed with code {}", r.requestType, r.code);
    if (!r.comment.empty()) text += ": " + r.comment;
    Error err(text);
    err.withStatus(r.code);
    return err;
}

}  // namespace

// Everything the I/O thread touches. Lives as long as the thread or a Client holds it.
class Session : public std::enable_shared_from_this<Session> {
  public:
    // The resolver, stream and timer share the session's io_context, so their handlers run on the
    // thread in runIo. Fields used only there take no lock; mu_ guards what caller threads share.
    Session(Options options, logger::LoggerPtr log)
        : options_(std::move(options)),
          log_(std::move(log)),
          resolver_(ioc_),
          ws_(ioc_),
          timer_(ioc_),
          events_(options_.eventQueueCapacity) {}

    void runIo();
    // After the I/O thread has ended: runs what was posted too late, which only drops its
    // reference to the session.
    void drain() {
        // restart is needed because run has already returned; poll then runs the ready handlers
        // without blocking.
        ioc_.restart();
        ioc_.poll();
    }
    void start() {
        // Called before the I/O thread exists; the posted resolve waits until run begins.
        net::post(ioc_, [self = shared_from_this()] { self->resolve(); });
    }

    // Blocks until the identification finished or failed.
    Status waitConnected();
    void abortConnect() {
        net::post(ioc_, [self = shared_from_this()] {
            // Runs on the I/O thread. A cancel arriving after identification succeeded is ignored,
            // so it cannot end a ready connection.
            if (self->phase_ != Phase::Ready) self->end(Error("connection attempt canceled"));
        });
    }

    Result<json> request(std::string_view type, const json& data);
    void close();
    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    EventQueue& events() { return events_; }

  private:
    // Phases advance from Dialing to Ready; Ended can follow any phase. Handlers that carry work
    // on check for Ended first, so completions arriving after end do nothing.
    enum class Phase { Dialing, Handshaking, Identifying, Ready, Ended };

    void resolve();
    void onConnected();
    void onHandshake(const beast::error_code& ec);
    void readNext();
    void onMessage(const std::string& text);
    void onHello(const json& d);
    void onResponse(const json& d);
    void send(std::string text);
    void writeNext();
    void startTimer(Duration d, std::string what);
    void closeGracefully();
    void closeSocket();
    // Ends the session once: fails every waiter, closes the event queue, releases the socket.
    void end(const Error& reason);
    void markClosed(const Error& reason);
    std::string address() const { return fmt::format("{}:{}", options_.host, options_.port); }

    Options options_;
    logger::LoggerPtr log_;
    net::io_context ioc_;
    tcp::resolver resolver_;
    websocket::stream<beast::tcp_stream> ws_;
    net::steady_timer timer_;
    beast::flat_buffer readBuffer_;
    websocket::response_type handshakeResponse_;
    std::deque<std::string> writeQueue_;
    // True while an async_write is outstanding, keeping at most one write in flight.
    bool writing_ = false;
    // Set once the close frame is under way; send and writeNext then refuse further frames.
    bool closing_ = false;
    Phase phase_ = Phase::Dialing;  // I/O thread only

    // A request waiting for its answer.
    struct Pending {
        // Stays empty until a response or markClosed fills it; a timed-out request leaves it
        // empty.
        std::optional<Result<json>> outcome;
    };

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    std::optional<Status> connectOutcome_;
    std::map<std::string, std::shared_ptr<Pending>> pending_;
    // Atomic because requests come from several caller threads; ids start at "1" and are unique
    // per session.
    std::atomic<std::uint64_t> nextId_{0};
    EventQueue events_;
};

// A handler's exception ends the session, and run is entered again so the handlers still queued,
// including those the close started, get to run. It returns once no work is left.
void Session::runIo() {
    for (;;) {
        try {
            ioc_.run();
            return;
        } catch (const std::exception& e) {
            log_->Error("obs-websocket client fault; closing the connection", "error",
                        Error(e.what()));
            end(Error(std::string("client fault: ") + e.what()));
        }
    }
}

void Session::startTimer(Duration d, std::string what) {
    // One timer bounds whichever phase is current; a new expires_after cancels the previous wait,
    // whose handler then sees an error and returns.
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), what = std::move(what), d](beast::error_code ec) {
        // An expiry after Ready or Ended does nothing, so a late timer cannot end a working
        // connection.
        if (ec || self->phase_ == Phase::Ready || self->phase_ == Phase::Ended) return;
        self->end(Error(fmt::format("{} timed out after {}", what, durationString(d))));
    });
}

void Session::resolve() {
    if (phase_ == Phase::Ended) return;
    // One dial timeout covers both the name resolution and the TCP connect.
    startTimer(options_.dialTimeout, "connecting to " + address());
    resolver_.async_resolve(
        options_.host, std::to_string(options_.port),
        [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
            if (self->phase_ == Phase::Ended) return;
            if (ec) {
                self->end(
                    Error(fmt::format("failed to resolve {}: {}", self->address(), ec.message())));
                return;
            }
            // The range form of async_connect tries each resolved endpoint in turn until one
            // connects.
            beast::get_lowest_layer(self->ws_).async_connect(
                results, [self](beast::error_code ec2, const tcp::endpoint&) {
                    if (self->phase_ == Phase::Ended) return;
                    if (ec2) {
                        self->end(Error(fmt::format("failed to connect to {}: {}", self->address(),
                                                    ec2.message())));
                        return;
                    }
                    self->onConnected();
                });
        });
}

void Session::onConnected() {
    phase_ = Phase::Handshaking;
    startTimer(options_.handshakeTimeout, "opening handshake with " + address());
    // Our own timers bound every phase; Beast's would only duplicate them.
    websocket::stream_base::timeout none{};
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws_.set_option(none);
    // Asks the server for kSubprotocol through the Sec-WebSocket-Protocol header of the upgrade
    // request.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, kSubprotocol);
    }));
    // A larger message fails the read, which ends the session as a lost connection.
    ws_.read_message_max(options_.maxMessageBytes);
    ws_.text(true);
    ws_.async_handshake(
        handshakeResponse_, address(), "/",
        [self = shared_from_this()](beast::error_code ec) { self->onHandshake(ec); });
}

void Session::onHandshake(const beast::error_code& ec) {
    if (phase_ == Phase::Ended) return;
    if (ec) {
        end(Error(fmt::format("websocket handshake with {} failed: {}", address(), ec.message())));
        return;
    }
    auto proto = handshakeResponse_[beast::http::field::sec_websocket_protocol];
    // A reply that is missing the subprotocol, or names a different one, ends the session.
    if (proto != kSubprotocol) {
        end(Error(fmt::format("server did not accept the {} subprotocol", kSubprotocol)));
        return;
    }
    // The handshake timer keeps running until Identified, so it also bounds the Hello and Identify
    // exchange.
    phase_ = Phase::Identifying;
    readNext();
}

void Session::readNext() {
    ws_.async_read(readBuffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (self->phase_ == Phase::Ended) return;
        if (ec) {
            std::string text;
            if (ec == websocket::error::closed) {
                const auto& reason = self->ws_.reason();
                text = fmt::format("connection closed by OBS ({}", reason.code);
                if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
                text += ")";
            } else {
                text = "connection lost: " + ec.message();
            }
            self->end(Error(text));
            return;
        }
        // The message is copied out and the buffer emptied, so each read starts from an empty
        // buffer.
        std::string message = beast::buffers_to_string(self->readBuffer_.data());
        self->readBuffer_.consume(self->readBuffer_.size());
        self->onMessage(message);
        // Only one read is ever outstanding; the next starts after this message is handled, unless
        // handling ended the session.
        if (self->phase_ != Phase::Ended) self->readNext();
    });
}

void Session::onMessage(const std::string& text) {
    auto msg = parseMessage(text);
    // Any unparseable message ends the session, whatever the phase.
    if (!msg.ok()) {
        log_->Warn("Malformed message from OBS; closing the connection", "error", msg.error());
        end(Error::wrap("protocol error", msg.error()));
        return;
    }
    switch (static_cast<OpCode>(msg->op)) {
        case OpCode::Hello:
            // A Hello outside Identifying, such as a second one, is ignored.
            if (phase_ == Phase::Identifying) onHello(msg->d);
            return;
        case OpCode::Identified:
            if (phase_ != Phase::Identifying) return;
            phase_ = Phase::Ready;
            timer_.cancel();
            {
                std::lock_guard lock(mu_);
                connectOutcome_ = Status::success();
            }
            cv_.notify_all();
            return;
        case OpCode::Event:
            // Events before Ready are dropped. An unparsable event is only logged; when push
            // reports a full queue, the event is dropped with a warning.
            if (phase_ != Phase::Ready) return;
            if (auto ev = parseEvent(msg->d); !ev.ok()) {
                log_->Warn("Ignoring an event from OBS", "error", ev.error());
            } else if (!events_.push(std::move(ev.value()))) {
                log_->Warn("Dropping an event from OBS: the event queue is full");
            }
            return;
        case OpCode::RequestResponse:
            if (phase_ == Phase::Ready) onResponse(msg->d);
            return;
        case OpCode::RequestBatchResponse: return;
        default:
            log_->Warn("Ignoring a message from OBS with an unknown op code", "op", msg->op);
            return;
    }
}

void Session::onHello(const json& d) {
    // Stays empty when Hello asks for no authentication, so Identify carries none.
    std::optional<std::string> auth;
    auto it = d.find("authentication");
    if (it != d.end() && it->is_object()) {
        auto challenge = it->find("challenge");
        auto salt = it->find("salt");
        if (challenge == it->end() || !challenge->is_string() || salt == it->end() ||
            !salt->is_string()) {
            // A half-formed authentication object ends the session rather than identifying without
            // it.
            end(Error("protocol error: authentication request without challenge and salt"));
            return;
        }
        auth = authenticationString(options_.password, salt->get<std::string>(),
                                    challenge->get<std::string>());
    }
    send(identifyMessage(auth, options_.eventSubscriptions));
}

void Session::onResponse(const json& d) {
    auto r = parseResponse(d);
    if (!r.ok()) {
        log_->Warn("Ignoring a malformed response from OBS", "error", r.error());
        return;
    }
    // The outcome is set and the entry erased under mu_. A request that timed out has already
    // removed its entry, so its late answer is logged as unknown.
    std::shared_ptr<Pending> waiter;
    {
        std::lock_guard lock(mu_);
        auto it = pending_.find(r->requestId);
        if (it != pending_.end()) {
            waiter = it->second;
            pending_.erase(it);
            waiter->outcome = responseResult(r.value());
        }
    }
    if (!waiter) {
        log_->Warn("Ignoring a response to an unknown request", "requestId", r->requestId,
                   "requestType", r->requestType);
        return;
    }
    cv_.notify_all();
}

void Session::send(std::string text) {
    // Runs only on the I/O thread, posted there by request. Frames queue so they go out one at a
    // time, in order.
    if (closing_ || phase_ == Phase::Ended) return;
    writeQueue_.push_back(std::move(text));
    if (!writing_) writeNext();
}

void Session::writeNext() {
    if (writeQueue_.empty() || closing_ || phase_ == Phase::Ended) {
        writing_ = false;
        return;
    }
    writing_ = true;
    ws_.async_write(net::buffer(writeQueue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        // The front frame is popped only after its write completes, since its
                        // buffer must stay alive until then.
                        if (!self->writeQueue_.empty()) self->writeQueue_.pop_front();
                        if (ec) {
                            self->writing_ = false;
                            // A write error during this side's graceful close is left to the close
                            // handlers.
                            if (self->phase_ != Phase::Ended && !self->closing_) {
                                self->end(Error("connection lost: " + ec.message()));
                            }
                            return;
                        }
                        self->writeNext();
                    });
}

Result<json> Session::request(std::string_view type, const json& data) {
    // The waiter is registered before the message is posted, so an answer can never arrive before
    // its entry exists.
    const std::string id = std::to_string(++nextId_);
    auto waiter = std::make_shared<Pending>();
    {
        std::lock_guard lock(mu_);
        if (closed_) return Error(fmt::format("request {} failed: connection closed", type));
        pending_[id] = waiter;
    }
    // The message text is built on the caller's thread; only the write moves to the I/O thread.
    net::post(ioc_, [self = shared_from_this(), text = requestMessage(type, id, data)]() mutable {
        self->send(std::move(text));
    });
    std::unique_lock lock(mu_);
    // Every waiter shares cv_; each notify wakes them all, and each one checks only its own
    // outcome.
    const bool answered =
        cv_.wait_for(lock, options_.requestTimeout, [&] { return waiter->outcome.has_value(); });
    if (!answered) {
        // Erasing under the same lock the predicate was checked with means no response can fill
        // this waiter afterwards.
        pending_.erase(id);
        return Error(fmt::format("request {} timed out after {}", type,
                                 durationString(options_.requestTimeout)));
    }
    return std::move(*waiter->outcome);
}

Status Session::waitConnected() {
    std::unique_lock lock(mu_);
    // No timeout here: the phase timers, abortConnect, a fault or close end the attempt through
    // markClosed, which sets the outcome.
    cv_.wait(lock, [&] { return connectOutcome_.has_value(); });
    return *connectOutcome_;
}

// Called from caller threads (close) and the I/O thread (end). The closed_ check fails the pending
// waiters only once.
void Session::markClosed(const Error& reason) {
    {
        std::lock_guard lock(mu_);
        if (!closed_) {
            closed_ = true;
            for (auto& [id, waiter] : pending_) {
                // Made in place: moving a temporary Result<json> in makes g++ 12 warn that the
                // json alternative, which an error never holds, may be uninitialised.
                waiter->outcome.emplace(Error::wrap("request failed", reason));
            }
            pending_.clear();
        }
        // An identification that already succeeded keeps its success; otherwise waitConnected
        // returns this reason.
        if (!connectOutcome_) connectOutcome_ = Status(reason);
    }
    cv_.notify_all();
    events_.close();
}

void Session::end(const Error& reason) {
    if (phase_ == Phase::Ended) return;
    const bool wasReady = phase_ == Phase::Ready;
    phase_ = Phase::Ended;
    // Only a ready connection that ends without this side closing it is logged.
    if (wasReady && !closing_) log_->Debug("OBS connection ended", "error", reason);
    markClosed(reason);
    timer_.cancel();
    // Cancelled timer and resolver operations complete with an error, and their handlers return.
    resolver_.cancel();
    closeSocket();
}

void Session::closeSocket() {
    beast::error_code ignored;
    // Shutdown errors are ignored, since the socket may never have connected.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
}

void Session::close() {
    // Fails waiters and refuses new requests at once, from any thread; the socket work is posted
    // to the I/O thread.
    markClosed(Error("connection closed by client"));
    net::post(ioc_, [self = shared_from_this()] { self->closeGracefully(); });
}

void Session::closeGracefully() {
    // Before Ready no close handshake is owed, so the socket is just closed. A second close during
    // closing also ends the session at once.
    if (phase_ != Phase::Ready || closing_) {
        end(Error("connection closed by client"));
        return;
    }
    closing_ = true;
    // A peer that never answers the close frame gets its socket closed after the bound.
    timer_.expires_after(options_.closeTimeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->end(Error("connection closed by client"));
    });
    // Whichever comes first, the peer's close reply or the timer, ends the session; the other then
    // finds Ended and does nothing.
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
        self->end(Error("connection closed by client"));
    });
}

// Starts the I/O thread and blocks until identification succeeds or fails. On failure the session
// is closed, the thread joined and late handlers drained, so no thread outlives the call.
Result<std::shared_ptr<Client>> Client::Connect(const Options& options, logger::LoggerPtr log,
                                                ContextPtr cancel) {
    auto session = std::make_shared<Session>(options, std::move(log));
    session->start();
    std::thread io([session] { session->runIo(); });
    Context::Registration reg;
    // The cancel hook covers only the attempt; resetting it before the outcome is checked means a
    // later cancel no longer reaches abortConnect.
    if (cancel) reg = cancel->onCancel([session] { session->abortConnect(); });
    Status st = session->waitConnected();
    reg.reset();
    if (!st.ok()) {
        session->close();
        io.join();
        session->drain();
        return st.error();
    }
    auto client = std::shared_ptr<Client>(new Client(session));
    client->ioThread_ = std::move(io);
    return client;
}

Client::Client(std::shared_ptr<Session> session) : session_(std::move(session)) {}

// close lets run finish once the socket is closed; the join can wait up to closeTimeout for an
// unresponsive peer. drain then runs what was posted too late.
Client::~Client() {
    session_->close();
    if (ioThread_.joinable()) ioThread_.join();
    session_->drain();
}

Result<json> Client::Request(std::string_view requestType, const json& requestData) {
    return session_->request(requestType, requestData);
}

std::optional<Event> Client::NextEvent(const ContextPtr& ctx) {
    auto session = session_;
    // The hook wakes a pop blocked on this context and lasts only for this call; the copied
    // session keeps the callback's target alive.
    auto reg = ctx->onCancel([session] { session->events().wakeAll(); });
    return session_->events().pop(*ctx);
}

void Client::Close() {
    // Returns once waiters are failed; the socket closes on the I/O thread, which the destructor
    // joins.
    session_->close();
}

bool Client::closed() const {
    return session_->closed();
}

}  // namespace trevanik::obsclient::obsws
