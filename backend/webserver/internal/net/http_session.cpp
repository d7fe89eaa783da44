// One HTTP connection on its own strand: the TLS handshake, each request read within one
// deadline, the handler called on the strand, its answer handed to the writer whenever it comes
// (from any thread), keep-alive, and the hand-over of a WebSocket upgrade.
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "backend/webserver/internal/net/response_writer.h"
#include "backend/webserver/internal/net/server_state.h"

namespace trevanik::webserver::net {

namespace {

namespace ws = beast::websocket;

// A refused request's connection drains for at most this many bytes, besides the options' times.
// The silence is counted per read, so that a server slow to drain on a busy machine does not cut
// off a client that is still sending.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// What it drains is read in small pieces: a thousand refused clients hold little between them.
constexpr std::size_t kDrainPiece = 4 * 1024;
// What a connection waiting for its next request may keep of the read buffer the last one needed.
constexpr std::size_t kIdleBufferBytes = 8 * 1024;
// What of each body the server's budget for bodies does not count: offers and small forms never
// wait for room, and all connections together hold at most the connection cap times this.
constexpr std::size_t kFreeBodyBytes = 64 * 1024;

// Beast keeps each field name and value in at most this many bytes and faults on a longer one.
constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

// Refuses a field longer than Beast can keep as a header over the limit, before it is stored.
class RequestParser final : public http::request_parser<http::string_body> {
  public:
    bool fieldTooLarge() const { return fieldTooLarge_; }

  private:
    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                       ErrorCode& ec) override {
        if (nameText.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
            fieldTooLarge_ = true;
            ec = http::error::header_limit;
            return;
        }
        get().insert(name, nameText, value);
    }

    bool fieldTooLarge_ = false;
};

class HttpSession;

// The connection's side of one request, held by the handler's responders.
class RequestExchange final : public Exchange {
  public:
    RequestExchange(std::shared_ptr<HttpSession> session, std::uint64_t id)
        : session_(std::move(session)), id_(id) {}

    void deliver(Response response) override;
    bool gone() const override { return gone_.load(); }
    void onGone(std::function<void()> callback) override {
        {
            std::lock_guard lock(mu_);
            if (!gone_) {
                callbacks_.push_back(std::move(callback));
                return;
            }
        }
        callback();
    }
    Result<std::shared_ptr<websocket::Conn>> upgrade(const websocket::ConnOptions& options,
                                                     websocket::ConnEvents events) override;

    bool delivered() const { return delivered_.load(); }

    // On the session's strand, when the client went away before the answer.
    void markGone() {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mu_);
            if (gone_) return;
            gone_ = true;
            callbacks.swap(callbacks_);
        }
        for (auto& callback : callbacks) callback();
    }

  private:
    std::shared_ptr<HttpSession> session_;
    std::uint64_t id_;
    std::atomic<bool> delivered_{false};
    std::atomic<bool> gone_{false};
    std::mutex mu_;
    std::vector<std::function<void()>> callbacks_;
};

class HttpSession final : public Connection,
                          public ResponseWriter::Owner,
                          public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(std::shared_ptr<State> st, tcp::socket socket, std::unique_ptr<Slot> slot)
        : st_(std::move(st)),
          executor_(socket.get_executor()),
          remoteAddr_(remoteOf(socket)),
          stream_(std::move(socket), st_->tls.get()),
          readDeadline_(executor_),
          writer_(stream_, st_->options.writeStallTimeout),
          slot_(std::move(slot)),
          peer_(slot_->key()) {
        // The parser refuses a longer header; the buffer never needs to hold more.
        buffer_.max_size(st_->options.maxHeaderBytes);
    }

    // On the listener's strand: the connection is idle from its accept on, in the order of the
    // accepts.
    void start() {
        slot_->attach(weak_from_this());
        slot_->idle();
        asio::dispatch(executor_, [self = shared_from_this()] { self->begin(); });
    }

    void closeIfIdle() override {
        asio::post(executor_, [self = shared_from_this()] {
            if (self->phase_ == Phase::Handshake || self->phase_ == Phase::Reading) {
                self->closeSocket();
            }
        });
    }

    void closeNow() override {
        asio::post(executor_, [self = shared_from_this()] { self->closeSocket(); });
    }

    // From the exchange, any thread; inline when the handler answers inside its own call.
    void post(std::uint64_t id, Response response) {
        asio::dispatch(executor_,
                       [self = shared_from_this(), id, response = std::move(response)]() mutable {
                           self->onAnswer(id, std::move(response));
                       });
    }

    // From the exchange, on the strand inside the handler's call.
    Result<std::shared_ptr<websocket::Conn>> upgrade(std::uint64_t id,
                                                     const websocket::ConnOptions& options,
                                                     websocket::ConnEvents events) {
        if (!inHandler_.load() || id != requestId_ || phase_ != Phase::Handling || !req_) {
            return Error("websocket: upgrade only from inside the request's handler");
        }
        if (!ws::is_upgrade(*req_)) {
            Response r = textResponse(400, "Bad Request");
            r.set("Sec-Websocket-Version", "13");
            writeResponse(std::move(r), false);
            return Error(
                "websocket: the client is not using the websocket protocol: 'upgrade' token not "
                "found in 'Connection' header");
        }
        phase_ = Phase::Upgraded;
        slot_->shown(false);
        readDeadline_.stop();
        writer_.stop();
        releaseBody();
        endRequest();
        unregister();
        return startWebSocketSession(st_, std::move(stream_), std::move(*req_), std::move(slot_),
                                     options, std::move(events));
    }

  private:
    enum class Phase { Handshake, Reading, Handling, Writing, Lingering, Upgraded, Closed };

    static std::string remoteOf(const tcp::socket& socket) {
        ErrorCode ec;
        auto remote = socket.remote_endpoint(ec);
        return ec ? std::string("unknown") : formatEndpoint(remote);
    }

    bool shuttingDown() const { return st_->shuttingDown.load(); }

    void begin() {
        if (!st_->add(shared_from_this())) {
            closeSocket();
            return;
        }
        registered_ = true;
        ErrorCode ec;
        stream_.socket().set_option(tcp::no_delay(true), ec);
        phase_ = Phase::Handshake;
        // The first request, from the TLS handshake to the end of its body, has less time than
        // later ones: a client that connects and sends nothing is not held for long.
        armRead(std::min(st_->options.firstRequestTimeout, st_->options.requestReadTimeout));
        stream_.handshake([self = shared_from_this()](ErrorCode e) { self->onHandshake(e); });
    }

    void armRead(std::chrono::milliseconds after) {
        readDeadline_.arm<&HttpSession::closeSocket>(after, shared_from_this());
    }

    void onHandshake(ErrorCode ec) {
        if (phase_ == Phase::Closed) return;
        if (ec) {
            st_->log->ClientDebug({peer_, logger::ClientKind::Request}, "TLS handshake failed",
                                  "remoteAddr", remoteAddr_, "error", Error(ec.message()));
            closeSocket();
            return;
        }
        readRequest();
    }

    void readRequest() {
        if (shuttingDown()) {
            closeSocket();
            return;
        }
        phase_ = Phase::Reading;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(st_->options.maxHeaderBytes));
        parser_->body_limit(st_->options.maxBodyBytes);
        if (requestId_ > 0) {
            // Kept alive: idle from now on, and what the last request needed is not held.
            slot_->idle();
            if (buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
            // One budget for the whole request, headers and body, and for an idle kept-alive wait.
            armRead(st_->options.requestReadTimeout);
        }
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onHeader(ec); });
    }

    static bool isMalformed(const ErrorCode& ec) {
        return ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message;
    }

    // Its request's header is here. With a password asked for, a connection that waited beyond
    // the caps for it takes a place now or none, by whether it holds the password: one that does
    // never makes way for one that does not.
    bool admit(const ErrorCode& ec) {
        const auto& match = st_->options.credentialsMatch;
        // A connection that has gone needs no place.
        if (!match || (ec && !isMalformed(ec))) return true;
        const bool credentialed = (!ec || ec == http::error::body_limit) &&
                                  match(parser_->get()[http::field::authorization]);
        auto admission = slot_->judge(credentialed, st_->options.maxConnections,
                                      st_->options.maxConnectionsPerAddress);
        if (!admission) return true;
        ErrorCode ignored;
        return settleAdmission(*st_, *admission,
                               stream_.socket().remote_endpoint(ignored).address());
    }

    void onHeader(ErrorCode ec) {
        if (phase_ == Phase::Closed) return;
        if (!admit(ec)) return closeSocket();
        if (ec == http::error::body_limit) return onRequest(true);
        if (ec == http::error::header_limit) {
            // Anyone may send this before authenticating: not worth more than a debug line.
            st_->log->ClientDebug(
                {peer_, logger::ClientKind::Request}, "Request header too large", "remoteAddr",
                remoteAddr_, "limit",
                parser_->fieldTooLarge() ? kMaxFieldBytes : st_->options.maxHeaderBytes);
            return refuse(431, "431 Request Header Fields Too Large");
        }
        if (ec && isMalformed(ec)) return refuse(400, "400 Bad Request");
        if (ec) return closeSocket();
        if (parser_->is_done()) return onRequest();
        if (!slot_->busy()) return closeSocket();  // it made way for a new connection
        if (!holdBody()) return refuse(503, "503 Service Unavailable");
        // A body trickled in holds its place no longer than a first request may take.
        readDeadline_.armAtMost<&HttpSession::closeSocket>(st_->options.firstRequestTimeout,
                                                           shared_from_this());
        if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
            return writer_.writeContinue(shared_from_this(), parser_->get().version());
        }
        readBody();
    }

    void onContinueWritten(ErrorCode ec) override {
        if (ec) return closeSocket();
        readBody();
    }

    void readBody() {
        if (phase_ == Phase::Closed) return;
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](ErrorCode ec, std::size_t) {
                             if (self->phase_ == Phase::Closed) return;
                             if (ec == http::error::body_limit) return self->onRequest(true);
                             if (ec) return self->closeSocket();
                             self->onRequest();
                         });
    }

    // Takes from the server's budget for bodies what this one may hold beyond the first piece:
    // its announced length, or, sent in chunks, the longest allowed. False when there is no room.
    bool holdBody() {
        const auto announced = parser_->content_length();
        const std::size_t bytes =
            announced ? static_cast<std::size_t>(*announced) : st_->options.maxBodyBytes;
        if (bytes <= kFreeBodyBytes) return true;
        if (!st_->bodies.take(bytes - kFreeBodyBytes, st_->options.maxBodyBytesHeld)) {
            std::size_t times = 0;
            if (st_->bodiesFull.due(times)) {
                st_->log->Warn(
                    "Request bodies hold all the memory allowed them; answering new ones 503",
                    "limit", st_->options.maxBodyBytesHeld, "refused", times);
            }
            return false;
        }
        bodyHeld_ = bytes - kFreeBodyBytes;
        return true;
    }

    void releaseBody() {
        if (bodyHeld_ == 0) return;
        const bool giveBack = st_->bodies.give(bodyHeld_);
        bodyHeld_ = 0;
        if (giveBack) giveBackMemory();
    }

    // bodyTooLarge: the body was over the limit and is left unread; the route still answers (with
    // its own headers), then the connection drains what the client still sends and closes.
    void onRequest(bool bodyTooLarge = false) {
        if (!slot_->answering()) return closeSocket();  // it made way for a new connection
        readDeadline_.pause();
        phase_ = Phase::Handling;
        counted_ = true;
        st_->requestStarted();
        req_.emplace(parser_->release());
        parser_.reset();
        version_ = req_->version();
        head_ = req_->method() == http::verb::head;
        keepAliveWanted_ = req_->keep_alive() && !bodyTooLarge;
        lingerAfter_ = bodyTooLarge;
        auto path = decodeRequestPath(std::string(req_->target()));
        if (!path.ok()) {
            writeResponse(textResponse(400, "400 Bad Request"), true);
            return;
        }
        Request request;
        request.method = std::string(req_->method_string());
        request.version = version_;
        request.target = std::string(req_->target());
        request.path = std::move(path.value());
        for (const auto& field : *req_) {
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        }
        if (bodyTooLarge) {
            request.bodyTooLarge = true;
        } else {
            request.body = std::move(req_->body());
        }
        request.remoteAddr = remoteAddr_;
        request.peer = peer_;
        request.tls = st_->tls != nullptr;

        auto exchange = std::make_shared<RequestExchange>(shared_from_this(), ++requestId_);
        exchange_ = exchange;
        inHandler_ = true;
        try {
            st_->handler(request, Responder(exchange));
        } catch (const std::exception& e) {
            fault(e.what());
        } catch (...) {
            fault("unknown fault");
        }
        inHandler_ = false;
        if (phase_ == Phase::Handling && !exchange->delivered()) {
            // Every route's checks answer at once: one whose answer is awaited went past them.
            slot_->shown(false);
            watchForGone();
        }
    }

    // A handler that faults ends only its own request.
    void fault(const std::string& what) {
        st_->log->ClientError({peer_, logger::ClientKind::Request}, "HTTP request handling failed",
                              "remoteAddr", remoteAddr_, "error", Error(what));
        closeSocket();
    }

    // While the answer is awaited the socket is watched without reading from it, so that a
    // client that leaves is noticed and the handler told.
    void watchForGone() {
        watching_ = true;
        stream_.socket().async_wait(tcp::socket::wait_read,
                                    [self = shared_from_this(), id = requestId_](ErrorCode ec) {
                                        self->onReadable(ec, id);
                                    });
    }

    void onReadable(ErrorCode ec, std::uint64_t id) {
        if (id != requestId_ || phase_ != Phase::Handling || !watching_) return;
        watching_ = false;
        if (ec) return closeSocket();
        char byte = 0;
        ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;  // the next request has begun; it is read after this answer
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return watchForGone();
        }
        closeSocket();
    }

    void stopWatching() {
        if (!watching_) return;
        watching_ = false;
        ErrorCode ec;
        stream_.socket().cancel(ec);
    }

    void onAnswer(std::uint64_t id, Response response) {
        if (id != requestId_ || phase_ != Phase::Handling) return;
        stopWatching();
        writeResponse(std::move(response), false);
    }

    void writeResponse(Response response, bool close) {
        phase_ = Phase::Writing;
        // An address near its share gets its connections back after each answer: a client whose
        // pool opens connections faster than it reuses them (Node's fetch under load) would
        // otherwise reach the share and have its next one refused unanswered.
        const bool keepAlive = keepAliveWanted_ && !close && !shuttingDown() &&
                               !slot_->crowded(st_->options.maxConnectionsPerAddress);
        closeAfter_ = !keepAlive;
        // A connection only refused so far (401 without the password among them) has done
        // nothing yet: it makes way for others first.
        if (response.status < 400) slot_->shown(true);
        writer_.write(shared_from_this(), std::move(response), {version_, head_, keepAlive});
    }

    void onResponseWritten(ErrorCode ec) override {
        if (phase_ == Phase::Closed) return;
        if (ec) return closeSocket();
        req_.reset();
        releaseBody();
        endRequest();
        if (lingerAfter_) return linger();
        if (closeAfter_) return closeSocket();
        writer_.awaitTaken(shared_from_this());
    }

    // The next request is read once the client has taken the last answer.
    void onResponseTaken(ErrorCode ec) override {
        if (phase_ == Phase::Closed) return;
        if (ec) return closeSocket();
        readRequest();
    }

    // Its answer has been written (the client may still have to take it), or it was upgraded.
    void endRequest() {
        if (slot_) slot_->answered();
        if (!counted_) return;
        counted_ = false;
        st_->requestEnded();
    }

    // An answer for a request that could not be read, then the lingering close.
    void refuse(int status, std::string_view text) {
        if (!slot_->answering()) return closeSocket();  // it made way for a new connection
        readDeadline_.pause();
        version_ = 11;
        head_ = false;
        keepAliveWanted_ = false;
        lingerAfter_ = true;
        writeResponse(textResponse(status, text), true);
    }

    void linger() {
        phase_ = Phase::Lingering;
        ErrorCode ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return closeSocket();
        // Nothing more is read but what is dropped: let go of the refused request at once.
        parser_.reset();
        buffer_ = beast::flat_buffer();
        std::vector<char>(kDrainPiece).swap(piece_);
        slot_->idle();
        lingered_ = 0;
        lingerEnds_ = std::chrono::steady_clock::now() + st_->options.lingerMost;
        drain();
    }

    void drain() {
        const auto left = lingerEnds_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return closeSocket();
        armRead(std::chrono::ceil<std::chrono::milliseconds>(
            std::min<std::chrono::steady_clock::duration>(st_->options.lingerIdle, left)));
        stream_.socket().async_read_some(asio::buffer(piece_),
                                         [self = shared_from_this()](ErrorCode ec, std::size_t n) {
                                             if (self->phase_ != Phase::Lingering) return;
                                             self->lingered_ += n;
                                             if (ec || self->lingered_ >= kLingerBytes)
                                                 return self->closeSocket();
                                             self->drain();
                                         });
    }

    void unregister() {
        if (!registered_) return;
        registered_ = false;
        st_->remove(this);
    }

    void closeSocket() {
        if (phase_ == Phase::Closed || phase_ == Phase::Upgraded) return;
        phase_ = Phase::Closed;
        readDeadline_.stop();
        writer_.stop();
        stream_.close();
        slot_.reset();
        releaseBody();
        endRequest();
        if (auto exchange = exchange_.lock()) exchange->markGone();
        unregister();
    }

    std::shared_ptr<State> st_;
    asio::any_io_executor executor_;  // the connection's strand
    std::string remoteAddr_;
    AnyStream stream_;
    Deadline readDeadline_;
    ResponseWriter writer_;
    std::unique_ptr<Slot> slot_;
    const AddressKey peer_;  // the client as every rule counts it, its log lines too
    Phase phase_ = Phase::Handshake;
    bool registered_ = false;
    bool counted_ = false;      // a request in progress counts for the shutdown's wait
    std::size_t bodyHeld_ = 0;  // taken from the server's budget for bodies

    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    std::optional<BeastRequest> req_;  // kept for an upgrade
    unsigned version_ = 11;
    bool head_ = false;
    bool keepAliveWanted_ = false;
    std::uint64_t requestId_ = 0;
    std::weak_ptr<RequestExchange> exchange_;
    std::atomic<bool> inHandler_{false};
    bool watching_ = false;

    bool closeAfter_ = false;
    bool lingerAfter_ = false;
    std::vector<char> piece_;  // what a lingering close drains
    std::size_t lingered_ = 0;
    std::chrono::steady_clock::time_point lingerEnds_;
};

void RequestExchange::deliver(Response response) {
    delivered_ = true;
    session_->post(id_, std::move(response));
}

Result<std::shared_ptr<websocket::Conn>> RequestExchange::upgrade(
    const websocket::ConnOptions& options, websocket::ConnEvents events) {
    delivered_ = true;
    return session_->upgrade(id_, options, std::move(events));
}

}  // namespace

void startHttpSession(const std::shared_ptr<State>& st, tcp::socket socket,
                      std::unique_ptr<Slot> slot) {
    std::make_shared<HttpSession>(st, std::move(socket), std::move(slot))->start();
}

}  // namespace trevanik::webserver::net
