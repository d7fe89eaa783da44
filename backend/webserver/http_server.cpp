// The only translation unit that compiles Beast: every connection gets a thread of its own that
// drives a private io_context, so handlers can block on that thread (as the routes require) while
// every read and write still has a deadline.
#include "backend/webserver/http_server.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace trevanik::webserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;
using Clock = std::chrono::steady_clock;

namespace {

using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(ErrorCode)>;

// One byte stream for plain and TLS connections alike. Beast's HTTP and WebSocket code is
// compiled once, for this type; only the few calls below differ between the two.
class AnyStream {
  public:
    using executor_type = asio::any_io_executor;

    // The stream's state lives on the heap, so moving an AnyStream (as WsConn does) leaves the
    // socket at its address. The TLS layer holds a reference to that socket, and Session keeps a
    // pointer to it.
    AnyStream(tcp::socket socket, asio::ssl::context* tls)
        : impl_(std::make_unique<Impl>(std::move(socket), tls)) {}

    executor_type get_executor() { return impl_->socket.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        // Only the first non-empty buffer is read into. A read may fill less than was asked, and
        // Beast's callers loop until they have enough. When no buffer is non-empty, a zero-length
        // read is started.
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            if (asio::mutable_buffer(*it).size() > 0) {
                first = *it;
                break;
            }
        }
        return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) {
                impl_->readSome(b, IoHandler(std::move(handler)));
            },
            token, first);
    }

    // Several buffers (a frame header and its payload) go out as one write, so that small
    // messages are not split into separate segments.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        // Counts the non-empty buffers and keeps the first one; when there is exactly one, it is
        // written directly without copying.
        asio::const_buffer out;
        std::size_t nonEmpty = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            if (asio::const_buffer(*it).size() > 0 && nonEmpty++ == 0) out = *it;
        }
        if (nonEmpty > 1) {
            // Gathering stops at 64 KiB. A write may report fewer bytes than were offered, and
            // that count refers to the front of the whole sequence, so the caller's loop sends the
            // rest. Example: a 2-byte frame header and a 100-byte payload go out as one 102-byte
            // write.
            constexpr std::size_t kMaxGather = 64 * 1024;
            auto& scratch = impl_->scratch;
            // scratch is refilled for each gathered write and lives in Impl so that it outlasts
            // the operation; this holds only while one write is in flight at a time.
            scratch.clear();
            for (auto it = asio::buffer_sequence_begin(buffers);
                 it != asio::buffer_sequence_end(buffers) && scratch.size() < kMaxGather; ++it) {
                asio::const_buffer b(*it);
                std::size_t take = std::min(b.size(), kMaxGather - scratch.size());
                scratch.append(static_cast<const char*>(b.data()), take);
            }
            out = asio::buffer(scratch);
        }
        return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](auto handler, asio::const_buffer b) {
                impl_->writeSome(b, IoHandler(std::move(handler)));
            },
            token, out);
    }

    void handshake(DoneHandler handler) {
        if (!impl_->ssl) {
            // A plain connection has no handshake. Success is posted rather than called directly,
            // so the handler never runs inside this call.
            asio::post(get_executor(),
                       [h = std::move(handler)]() mutable { std::move(h)(ErrorCode{}); });
            return;
        }
        impl_->ssl->async_handshake(asio::ssl::stream_base::server, std::move(handler));
    }

    // A failure to set the option is ignored: the connection works either way, only with small
    // writes possibly delayed.
    void setNoDelay() {
        ErrorCode ec;
        impl_->socket.set_option(tcp::no_delay(true), ec);
    }

    tcp::socket& socket() { return impl_->socket; }

    // Closing makes pending operations on the socket complete with an error. The error from close
    // itself is ignored, so closing twice has no further effect.
    void close() {
        ErrorCode ec;
        impl_->socket.close(ec);
    }

  private:
    struct Impl {
        // socket is declared before ssl, so it exists before the TLS stream that refers to it is
        // built, and it outlives that stream on destruction.
        Impl(tcp::socket s, asio::ssl::context* tls) : socket(std::move(s)) {
            if (tls != nullptr) ssl.emplace(socket, *tls);
        }
        void readSome(asio::mutable_buffer b, IoHandler h) {
            if (ssl) {
                ssl->async_read_some(b, std::move(h));
            } else {
                socket.async_read_some(b, std::move(h));
            }
        }
        void writeSome(asio::const_buffer b, IoHandler h) {
            if (ssl) {
                ssl->async_write_some(b, std::move(h));
            } else {
                socket.async_write_some(b, std::move(h));
            }
        }
        tcp::socket socket;
        // Engaged only when a TLS context was given. When engaged, readSome and writeSome go
        // through it; otherwise they go straight to the socket.
        std::optional<asio::ssl::stream<tcp::socket&>> ssl;
        std::string scratch;
    };
    std::unique_ptr<Impl> impl_;
};

// What Beast calls to end the connection after a WebSocket close or a failure.
void beast_close_socket(AnyStream& stream) {
    stream.close();
}

[[maybe_unused]] void teardown(beast::role_type, AnyStream& stream, ErrorCode& ec) {
    stream.close();
    ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, AnyStream& stream, Handler&& handler) {
    stream.close();
    // The handler is posted, not called, so completion never happens inside the initiating call.
    asio::post(stream.get_executor(), beast::bind_front_handler(std::move(handler), ErrorCode{}));
}

// Runs one asynchronous operation to completion on this thread's own io_context; when the
// deadline passes first the connection is closed, which ends the operation.
template <class Init>
ErrorCode runOp(asio::io_context& ioc, AnyStream& stream, std::chrono::milliseconds timeout,
                Init&& init) {
    // The handlers capture locals by reference. The two loops below run until neither handler can
    // still be called, so none outlives this frame. Only this thread drives ioc during the call.
    std::optional<ErrorCode> result;
    bool timerDone = false;
    asio::steady_timer timer(ioc, timeout);
    // The timer closes the stream only when it expired on its own (no error) and the operation has
    // not yet finished; a cancelled wait does nothing.
    timer.async_wait([&](ErrorCode ec) {
        timerDone = true;
        if (!ec && !result) stream.close();
    });
    // The operation's completion records its error; any byte count or other argument is dropped.
    init([&result](ErrorCode ec, auto&&...) { result = ec; });
    // restart is needed because an earlier run_one that found no work left the context stopped,
    // and a stopped context runs nothing.
    ioc.restart();
    // run_one returns 0 once the context has no work left, which ends the loop without a result;
    // that case is reported as operation_aborted.
    while (!result && ioc.run_one() != 0) {
    }
    // The timer's handler must still run, with its cancel error, before returning, since it refers
    // to this frame. A timeout of zero or less expires at once and closes the connection.
    timer.cancel();
    while (!timerDone && ioc.run_one() != 0) {
    }
    return result.value_or(asio::error::operation_aborted);
}

std::string formatEndpoint(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

Error wsError(const ErrorCode& ec) {
    return Error("websocket: " + ec.message());
}

// An upgraded connection. Its io_context is run by one I/O thread; the reader and the writer post
// their operations there and wait for the result, so neither ever touches the stream directly.
class WsConn final : public websocket::Conn {
  public:
    // ioc_ is declared first, so the timers are built on a live context.
    WsConn(std::shared_ptr<asio::io_context> ioc, AnyStream&& stream)
        : ioc_(std::move(ioc)), ws_(std::move(stream)), readTimer_(*ioc_), writeTimer_(*ioc_) {
        // Beast's own timeouts are off; read and write deadlines come from readTimer_ and
        // writeTimer_ instead.
        ws_.set_option(
            ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
        ws_.read_message_max(0);  // the limit is checked per message in readPiece
        // The callback runs on the I/O thread during a read, so onPong_ is only touched there.
        // Pings and close frames are left to Beast.
        ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
            if (kind == ws::frame_type::pong && onPong_) onPong_();
        });
    }

    ~WsConn() override {
        // closeNow is posted so that it runs on the I/O thread. Dropping the work guard then lets
        // run() return once the queued work is done, and join waits for that.
        asio::post(*ioc_, [this] { closeNow(); });
        guard_.reset();
        if (thread_.joinable()) thread_.join();
    }

    // The handshake answer, written on the calling thread before the I/O thread exists.
    ErrorCode accept(const http::request<http::string_body>& req, std::chrono::milliseconds stall) {
        // Runs on the calling thread through runOp, which requires that no I/O thread drives ioc_
        // yet. Writing the handshake answer gets the write stall timeout.
        return runOp(*ioc_, ws_.next_layer(), stall,
                     [&](auto h) { ws_.async_accept(req, std::move(h)); });
    }

    void startIoThread() {
        // runOp may have left the context stopped, so it is restarted. The work guard keeps run()
        // from returning while no operation is pending, until the destructor drops it.
        ioc_->restart();
        guard_.emplace(asio::make_work_guard(*ioc_));
        // The thread holds its own share of the context, which keeps the context alive while the
        // thread runs.
        thread_ = std::thread([ioc = ioc_] { ioc->run(); });
    }

    void setReadLimit(std::size_t bytes) override {
        // Posted so that readLimit_ is only written on the I/O thread, where readPiece reads it.
        asio::post(*ioc_, [this, bytes] { readLimit_ = bytes; });
    }

    void setReadDeadline(Clock::time_point deadline) override {
        // dispatch runs the change at once when already on the I/O thread (as from a pong handler)
        // and posts it otherwise. Setting a new expiry cancels the previous wait, whose handler
        // then sees an error and returns.
        asio::dispatch(*ioc_, [this, deadline] {
            if (closed_) return;
            readTimer_.expires_at(deadline);
            readTimer_.async_wait([this](ErrorCode ec) {
                if (ec) return;
                // readExpired_ is never cleared, so every read failure after an expiry is reported
                // as the deadline.
                readExpired_ = true;
                closeNow();
            });
        });
    }

    void setPongHandler(std::function<void()> handler) override {
        asio::post(*ioc_, [this, handler = std::move(handler)]() mutable {
            onPong_ = std::move(handler);
        });
    }

    // Blocks the caller until the I/O thread fulfils the promise; done can live on this stack
    // because the caller waits for it. Called on the I/O thread, it would wait forever.
    // readBuffer_ is shared, so only one read may run at a time.
    Result<std::string> readMessage() override {
        std::promise<Result<std::string>> done;
        asio::post(*ioc_, [this, &done] {
            readBuffer_.consume(readBuffer_.size());
            readPiece(done);
        });
        return done.get_future().get();
    }

    Status writeText(std::string_view text, Clock::time_point deadline) override {
        // text is captured as a view, which stays valid because write blocks until the message is
        // sent or fails.
        return write(deadline, [this, text](auto h) {
            // Marks the message as text rather than binary.
            ws_.text(true);
            ws_.async_write(asio::buffer(text.data(), text.size()), std::move(h));
        });
    }

    Status writePing(Clock::time_point deadline) override {
        // Sends a ping with an empty payload; the pong arrives during a read and calls the pong
        // handler.
        return write(deadline, [this](auto h) { ws_.async_ping({}, std::move(h)); });
    }

    Status writeClose(int code, Clock::time_point deadline) override {
        ws::close_reason reason;
        // A code of 0 sends a close frame with no status code.
        if (code != 0) reason = ws::close_reason(static_cast<std::uint16_t>(code));
        return write(deadline, [this, reason](auto h) { ws_.async_close(reason, std::move(h)); });
    }

    void close() override {
        // Returns without waiting; a read or write in progress ends with an error once the close
        // runs.
        asio::post(*ioc_, [this] { closeNow(); });
    }

  private:
    // Reads the message piece by piece so that one over the limit is noticed before it is held
    // whole; its rest stays unread.
    void readPiece(std::promise<Result<std::string>>& done) {
        // Each piece checks closed_ first, so a close that ran between pieces ends the read with
        // not_connected.
        if (closed_) {
            done.set_value(readFailure(asio::error::not_connected));
            return;
        }
        // Asks for at most one byte past the limit, which is enough to see that a message is too
        // long. Example: with a limit of 16384 and an empty buffer, room is 16385. A 20000-byte
        // message exceeds the limit once 16385 bytes are held, and the read fails without taking
        // the rest.
        const std::size_t room = readLimit_ + 1 - readBuffer_.size();
        // Pieces are capped at 64 KiB, so even with a large limit the buffer grows in steps.
        ws_.async_read_some(readBuffer_, std::min<std::size_t>(room, 64 * 1024),
                            [this, &done](ErrorCode ec, std::size_t) {
                                if (ec) {
                                    done.set_value(readFailure(ec));
                                } else if (readBuffer_.size() > readLimit_) {
                                    done.set_value(Error("websocket: read limit exceeded")
                                                       .withStatus(websocket::kReadLimitExceeded));
                                } else if (ws_.is_message_done()) {
                                    done.set_value(beast::buffers_to_string(readBuffer_.data()));
                                } else {
                                    // The next piece starts from the completion handler, not by
                                    // recursion on the stack.
                                    readPiece(done);
                                }
                            });
    }

    template <class Start>
    Status write(Clock::time_point deadline, Start start) {
        // Uses the same blocking pattern as readMessage: the caller waits on the promise while the
        // I/O thread writes.
        std::promise<Status> done;
        // Reads and writes are both started on the I/O thread, so one read and one write can be
        // pending at the same time.
        asio::post(*ioc_, [this, &done, deadline, start] {
            if (closed_) {
                done.set_value(wsError(asio::error::not_connected));
                return;
            }
            // The deadline covers the whole message. If it passes, the whole connection is closed,
            // not just this write.
            writeTimer_.expires_at(deadline);
            writeTimer_.async_wait([this](ErrorCode ec) {
                if (!ec) closeNow();
            });
            start([this, &done](ErrorCode ec, auto&&...) {
                // Cancelling makes the timer's wait finish with an error, so a write that
                // completed in time never closes the connection.
                writeTimer_.cancel();
                done.set_value(ec ? Status(wsError(ec)) : Status());
            });
        });
        return done.get_future().get();
    }

    Error readFailure(const ErrorCode& ec) {
        // Checked first: a read cut off by the deadline would otherwise be reported with the error
        // from the close that ended it.
        if (readExpired_) return Error("websocket: read deadline exceeded: i/o timeout");
        if (ec == ws::error::closed) {
            // A clean close reports the peer's status code and reason. A close frame without a
            // code is reported as 1005, the code for no status received.
            int code = static_cast<int>(ws_.reason().code);
            if (code == 0) code = 1005;
            return Error(fmt::format(
                             "websocket: close {} {}", code,
                             std::string(ws_.reason().reason.data(), ws_.reason().reason.size())))
                .withStatus(code);
        }
        // The peer dropping the connection without a close frame is reported as 1006.
        if (ec == asio::error::eof || ec == asio::error::connection_reset) {
            return Error("websocket: close 1006 (abnormal closure): unexpected EOF")
                .withStatus(1006);
        }
        return wsError(ec);
    }

    void closeNow() {
        // Later calls do nothing. Closing the socket fails any pending read or write, and the
        // timers are cancelled so their waits end.
        if (closed_) return;
        closed_ = true;
        ws_.next_layer().close();
        readTimer_.cancel();
        writeTimer_.cancel();
    }

    std::shared_ptr<asio::io_context> ioc_;
    ws::stream<AnyStream> ws_;
    asio::steady_timer readTimer_;
    asio::steady_timer writeTimer_;
    beast::flat_buffer readBuffer_;
    std::function<void()> onPong_;
    std::size_t readLimit_ = 16384;  // I/O thread only
    bool closed_ = false;            // I/O thread only
    bool readExpired_ = false;       // I/O thread only
    // Engaged by startIoThread; resetting it lets the I/O thread's run() return.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
};

}  // namespace

// What shutdown needs to know of one connection.
struct Session : std::enable_shared_from_this<Session> {
    std::mutex mu;
    bool reading = true;            // waiting for or reading a request
    tcp::socket* socket = nullptr;  // the HTTP stream's socket; cleared when handed over or gone
    std::weak_ptr<websocket::Conn> upgraded;
    // The connection's own io_context; closes are posted here so that they run on the connection
    // thread.
    std::shared_ptr<asio::io_context> ioc;

    // Safe from any thread: the close runs on the thread that drives the connection.
    void close(bool evenIfBusy) {
        // When State::mu is also held, it is taken before Session::mu, as in serveRequests,
        // Shutdown and the destructor.
        std::lock_guard lock(mu);
        // An upgraded WebSocket always counts as busy, so only a forced close ends it.
        if (auto conn = upgraded.lock()) {
            if (evenIfBusy) conn->close();
            return;
        }
        // The weak pointer skips a session that ended before the post runs. reading and socket are
        // checked when the post runs, not when it was made, so a connection that started a request
        // in the meantime is spared unless evenIfBusy is set.
        asio::post(*ioc, [weak = weak_from_this(), evenIfBusy] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard inner(self->mu);
            if (self->socket != nullptr && (evenIfBusy || self->reading)) {
                ErrorCode ec;
                self->socket->close(ec);
            }
        });
    }
};

struct HttpServer::State {
    HttpServerOptions options;
    Handler handler;
    logger::LoggerPtr log;
    std::shared_ptr<asio::ssl::context> tls;

    std::mutex mu;
    std::condition_variable cv;
    // Set by Shutdown: no new request starts, keepAlive turns false, and serve stops before
    // listening.
    bool shuttingDown = false;
    // Lets waitListening stop waiting when serve returned, whether it failed or not, before
    // publishing a port.
    bool serveEnded = false;
    // These point at locals of serve. They are set only while those locals exist, and they are
    // guarded by mu.
    asio::io_context* acceptIoc = nullptr;
    tcp::acceptor* acceptor = nullptr;
    // The bound port, with a requested 0 already resolved; it is 0 while the server is not
    // listening.
    unsigned short port = 0;
    std::set<std::shared_ptr<Session>> sessions;
    // Counts requests that have been read but not yet answered; Shutdown waits for it to reach
    // zero. An upgraded connection stops counting just before its handshake.
    int activeRequests = 0;
    std::set<std::thread::id> threads;  // connection threads still running

    // serveRequests calls this once for each request it counted, or leaves the call to
    // upgradeWebSocket.
    void requestEnded() {
        std::lock_guard lock(mu);
        --activeRequests;
        cv.notify_all();
    }
};

namespace {

using State = HttpServer::State;
using BeastRequest = http::request<http::string_body>;

class Writer final : public ResponseWriter {
  public:
    // Holds references to the connection's stream and request, and lives for one request on the
    // connection thread.
    Writer(State& st, Session& session, AnyStream& stream, const BeastRequest& req)
        : st_(st), session_(session), stream_(stream), req_(req) {}

    void send(Response r) override {
        // Only the first send counts; later sends, including those after an upgrade, are ignored.
        if (sent_) return;
        sent_ = true;
        http::response<http::span_body<const char>> res;
        res.version(req_.version());
        res.result(static_cast<unsigned>(r.status));
        for (const auto& [name, value] : r.headers) res.insert(name, value);
        // 1xx, 204 and 304 answers carry no body and no Content-Length.
        const bool bodyless = r.status / 100 == 1 || r.status == 204 || r.status == 304;
        std::string_view content = r.content();
        if (!bodyless) {
            res.content_length(content.size());
            // A HEAD request gets the Content-Length of the full body but no body bytes.
            if (req_.method() != http::verb::head) {
                // The body points into r's content without copying; r lives until the serializer
                // is done, within this call.
                res.body() =
                    http::span_body<const char>::value_type(content.data(), content.size());
            }
        }
        // Set before serializing, so the Connection header tells the client whether another
        // request may follow.
        res.keep_alive(keepAlive());
        http::serializer<false, http::span_body<const char>> sr(res);
        // Each step of the write has its own stall timeout, so a slow client that keeps reading is
        // not cut off. A step that fails or stalls marks the response as failed, which ends
        // keep-alive.
        while (!sr.is_done()) {
            ErrorCode ec =
                runOp(*session_.ioc, stream_, st_.options.writeStallTimeout,
                      [&](auto h) { http::async_write_some(stream_, sr, std::move(h)); });
            if (ec) {
                failed_ = true;
                break;
            }
        }
    }

    Result<std::shared_ptr<websocket::Conn>> upgradeWebSocket() override {
        if (sent_) return Error("websocket: the response has already been written");
        // A plain request sent to the WebSocket route gets a 400 with the supported version
        // header, and the handler gets an error.
        if (!ws::is_upgrade(req_)) {
            Response r = textResponse(400, "Bad Request");
            r.set("Sec-Websocket-Version", "13");
            send(std::move(r));
            return Error(
                "websocket: the client is not using the websocket protocol: 'upgrade' token not "
                "found in 'Connection' header");
        }
        // From here the HTTP side lets go: no more sends happen, and Session::close no longer
        // reaches the socket through session_.socket.
        sent_ = true;
        {
            std::lock_guard lock(session_.mu);
            session_.socket = nullptr;
        }
        // The stream and its socket move into the connection. stream_ is left empty, and hijacked_
        // tells serveRequests not to use it again.
        auto conn = std::make_shared<WsConn>(session_.ioc, std::move(stream_));
        hijacked_ = true;
        // The request stops counting before the handshake, so Shutdown does not wait for WebSocket
        // connections.
        st_.requestEnded();
        // The handshake answer is written on this thread. On failure conn is dropped here and
        // never registered in the session.
        if (ErrorCode ec = conn->accept(req_, st_.options.writeStallTimeout)) return wsError(ec);
        conn->startIoThread();
        std::lock_guard lock(session_.mu);
        // Registered only after the I/O thread has started, so a forced Session::close posts onto
        // a running context.
        session_.upgraded = conn;
        return std::shared_ptr<websocket::Conn>(conn);
    }

    bool sent() const { return sent_; }
    bool hijacked() const { return hijacked_; }
    // Reads shuttingDown under State::mu. A failed write, or a request asking for close, also ends
    // keep-alive.
    bool keepAlive() const {
        std::lock_guard lock(st_.mu);
        return req_.keep_alive() && !failed_ && !st_.shuttingDown;
    }

  private:
    State& st_;
    Session& session_;
    AnyStream& stream_;
    const BeastRequest& req_;
    bool sent_ = false;
    bool failed_ = false;
    bool hijacked_ = false;
};

// Sends an error answer for a request that could not be read, then ends the connection the
// lingering way: stop sending, and read and drop what the client still sends for a moment, so
// that closing with unread data does not reset the connection before the answer is read.
void refuseRequest(State& st, Session& session, AnyStream& stream, int status,
                   std::string_view text) {
    // A made-up request with keep-alive off, so the answer carries Connection: close and uses
    // HTTP/1.1 framing, whatever the client sent.
    BeastRequest req;
    req.version(11);
    req.keep_alive(false);
    Writer w(st, session, stream, req);
    w.send(textResponse(status, text));
    ErrorCode ec;
    // A half-close: the client sees the end of the answer while its own sends are still accepted.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    std::vector<char> sink(64 * 1024);
    std::size_t drained = 0;
    // Drains at most 4 MiB, which is 64 full reads of 64 KiB, each allowed one second. The first
    // error, end of stream or second of silence ends the drain.
    while (drained < 4 * 1024 * 1024) {
        std::size_t got = 0;
        ec = runOp(*session.ioc, stream, std::chrono::seconds(1), [&](auto h) {
            // Reads the raw socket, so on TLS connections the encrypted bytes are dropped without
            // being decoded.
            stream.socket().async_read_some(
                asio::buffer(sink), [&got, h = std::move(h)](ErrorCode e, std::size_t n) mutable {
                    got = n;
                    std::move(h)(e, n);
                });
        });
        if (ec) return;
        drained += got;
    }
}

void serveRequests(State& st, Session& session, AnyStream& stream, const std::string& remoteAddr) {
    // The buffer outlives each request, so bytes read past one request, as with pipelining, start
    // the next one.
    beast::flat_buffer buffer;
    for (;;) {
        {
            // Checked together so that a shutdown either sees this connection idle or is seen here.
            std::lock_guard lock(st.mu);
            // Shutdown sets this flag under the same lock before closing idle sessions, so a
            // connection either stops here or is marked as reading and gets closed.
            if (st.shuttingDown) return;
            std::lock_guard sessionLock(session.mu);
            session.reading = true;
        }
        http::request_parser<http::string_body> parser;
        // The limits apply per request; exceeding them produces the errors handled below.
        parser.header_limit(static_cast<std::uint32_t>(st.options.maxHeaderBytes));
        parser.body_limit(st.options.maxBodyBytes);
        // One budget for the whole request, headers and body.
        const auto readDeadline = Clock::now() + st.options.requestReadTimeout;
        // Recomputed at each use. Once the budget is spent the value is zero or negative, and
        // runOp closes the connection at once.
        auto remaining = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(readDeadline -
                                                                         Clock::now());
        };
        ErrorCode ec = runOp(*session.ioc, stream, remaining(), [&](auto h) {
            http::async_read_header(stream, buffer, parser, std::move(h));
        });
        // A declared body length over the limit is already caught while the header is read.
        if (ec == http::error::body_limit) {
            refuseRequest(st, session, stream, 413, "413 Request Entity Too Large");
            return;
        }
        if (ec == http::error::header_limit) {
            // Anyone may send this before authenticating: not worth more than a debug line.
            st.log->Debug("Request header too large", "remoteAddr", remoteAddr, "limit",
                          st.options.maxHeaderBytes);
            refuseRequest(st, session, stream, 431, "431 Request Header Fields Too Large");
            return;
        }
        // Any other HTTP parse error gets a 400. end_of_stream (a client closing between requests)
        // and partial_message (a client closing mid-request) end the connection quietly. The
        // category of one HTTP error identifies the whole family.
        if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            refuseRequest(st, session, stream, 400, "400 Bad Request");
            return;
        }
        // Socket errors and timeouts end the connection without an answer.
        if (ec) return;
        // A body is still expected. A client waiting for 100 Continue gets it first, since
        // otherwise it would not send the body.
        if (!parser.is_done()) {
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> cont(http::status::continue_,
                                                      parser.get().version());
                if (runOp(*session.ioc, stream, st.options.writeStallTimeout,
                          [&](auto h) { http::async_write(stream, cont, std::move(h)); })) {
                    return;
                }
            }
            // The body read shares the request's deadline with the header read.
            ec = runOp(*session.ioc, stream, remaining(),
                       [&](auto h) { http::async_read(stream, buffer, parser, std::move(h)); });
            if (ec == http::error::body_limit) {
                refuseRequest(st, session, stream, 413, "413 Request Entity Too Large");
                return;
            }
            if (ec) return;
        }
        {
            std::lock_guard lock(session.mu);
            // From here the connection counts as busy, and a non-forced close from Shutdown leaves
            // it alone.
            session.reading = false;
        }
        {
            std::lock_guard lock(st.mu);
            // Counted before anything can fail, so every exit below calls requestEnded, unless the
            // upgrade already has.
            ++st.activeRequests;
        }
        BeastRequest beastReq = parser.release();
        Writer writer(st, session, stream, beastReq);
        // A target whose path cannot be decoded gets a 400, and the connection is ended.
        auto path = decodeRequestPath(std::string(beastReq.target()));
        if (!path.ok()) {
            writer.send(textResponse(400, "400 Bad Request"));
            st.requestEnded();
            return;
        }
        Request req;
        req.method = std::string(beastReq.method_string());
        req.target = std::string(beastReq.target());
        req.path = std::move(path.value());
        // Headers are copied in order with duplicates kept, so refuseForeignHost can count them.
        for (const auto& field : beastReq) {
            req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        req.body = std::move(beastReq.body());
        req.remoteAddr = remoteAddr;
        req.tls = st.tls != nullptr;
        try {
            // The handler runs on this thread and may block. It may answer through writer, or take
            // over the connection with upgradeWebSocket.
            st.handler(req, writer);
        } catch (...) {
            // The count is settled first; the exception then goes on to serveConnection, which
            // logs it.
            if (!writer.hijacked()) st.requestEnded();
            throw;
        }
        // After an upgrade the stream belongs to the WebSocket, so this thread stops serving HTTP.
        if (writer.hijacked()) return;
        // A handler that sent nothing yields a default Response.
        if (!writer.sent()) writer.send(Response{});
        // Read before the count drops, so a shutdown that began during the handler ends this
        // connection.
        const bool again = writer.keepAlive();
        st.requestEnded();
        if (!again) return;
    }
}

void serveConnection(const std::shared_ptr<State>& st, const std::shared_ptr<asio::io_context>& ioc,
                     tcp::socket socket) {
    // Registered for Shutdown and the destructor before any I/O, and removed at the end, even
    // after an exception.
    auto session = std::make_shared<Session>();
    session->ioc = ioc;
    {
        std::lock_guard lock(st->mu);
        st->sessions.insert(session);
    }
    ErrorCode ec;
    auto remote = socket.remote_endpoint(ec);
    // A peer that has already gone is logged as "unknown".
    const std::string remoteAddr = ec ? std::string("unknown") : formatEndpoint(remote);
    try {
        AnyStream stream(std::move(socket), st->tls.get());
        stream.setNoDelay();
        {
            std::lock_guard lock(session->mu);
            // On the normal path the pointer is cleared below, before stream goes out of scope.
            session->socket = &stream.socket();
        }
        // The TLS handshake shares the request read timeout; on plain connections it finishes at
        // once.
        ec = runOp(*ioc, stream, st->options.requestReadTimeout,
                   [&](auto h) { stream.handshake(std::move(h)); });
        if (ec) {
            st->log->Debug("TLS handshake failed", "remoteAddr", remoteAddr, "error",
                           Error(ec.message()));
        } else {
            serveRequests(*st, *session, stream, remoteAddr);
        }
        std::lock_guard lock(session->mu);
        session->socket = nullptr;
    } catch (const std::exception& e) {
        // An exception from the handler ends only this connection: it is logged, and the thread
        // finishes normally.
        st->log->Error("HTTP request handling failed", "remoteAddr", remoteAddr, "error",
                       Error(e.what()));
    } catch (...) {
        st->log->Error("HTTP request handling failed", "remoteAddr", remoteAddr, "error",
                       Error("unknown fault"));
    }
    std::lock_guard lock(st->mu);
    st->sessions.erase(session);
}

void startConnection(const std::shared_ptr<State>& st, std::shared_ptr<asio::io_context> ioc,
                     tcp::socket socket) {
    // Holding mu until the thread's id is inserted keeps the thread's own erase, which needs mu,
    // from running first.
    std::lock_guard lock(st->mu);
    std::thread thread([st, ioc = std::move(ioc), socket = std::move(socket)]() mutable {
        serveConnection(st, ioc, std::move(socket));
        // Drops this thread's share of the io_context before reporting itself done; a WebSocket
        // may still hold another share.
        ioc.reset();
        std::lock_guard lock(st->mu);
        st->threads.erase(std::this_thread::get_id());
        st->cv.notify_all();
    });
    st->threads.insert(thread.get_id());
    // Detached: the destructor waits through the threads set instead of joining.
    thread.detach();
}

void acceptNext(const std::shared_ptr<State>& st, tcp::acceptor& acceptor,
                asio::steady_timer& retry) {
    // Each connection gets a fresh single-threaded io_context, and the accepted socket is bound to
    // it rather than to the accept context.
    auto ioc = std::make_shared<asio::io_context>(1);
    // The handlers capture the acceptor and the retry timer by reference; both are locals of serve
    // that live until its ioc.run() returns.
    acceptor.async_accept(*ioc, [st, ioc, &acceptor, &retry](ErrorCode ec, tcp::socket socket) {
        // Once Shutdown closes the acceptor, no new accept is started, so serve's run() runs out
        // of work and returns.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors or the like: try again shortly, as a busy server should.
            retry.expires_after(std::chrono::milliseconds(50));
            retry.async_wait(
                [st, &acceptor, &retry](ErrorCode) { acceptNext(st, acceptor, retry); });
            return;
        }
        startConnection(st, ioc, std::move(socket));
        // Accepts the next connection right away, since this connection's work runs on its own
        // thread.
        acceptNext(st, acceptor, retry);
    });
}

// Accepts 1 to 5 digits with no sign. Example: "8080" gives 8080, "70000" fails as invalid and
// "80a" as unknown. "0" lets the system choose a port.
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

}  // namespace

// State is shared with the connection threads, which hold it until they finish.
HttpServer::HttpServer(HttpServerOptions options, Handler handler, logger::LoggerPtr log)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->handler = std::move(handler);
    state_->log = std::move(log);
}

// The Shutdown call with a zero budget only stops accepting and closes idle connections, without
// waiting for anything.
HttpServer::~HttpServer() {
    (void)Shutdown(std::chrono::milliseconds(0));
    std::unique_lock lock(state_->mu);
    // Then busy connections and WebSockets are closed as well.
    for (const auto& session : state_->sessions) session->close(true);
    // The last owner may let go on a connection thread; that thread is not waited for.
    const auto self = std::this_thread::get_id();
    // Waits for every connection thread except the one running this destructor, which could never
    // finish while it waits for itself.
    state_->cv.wait(lock, [&] {
        return state_->threads.empty() ||
               (state_->threads.size() == 1 && state_->threads.count(self) == 1);
    });
}

Status HttpServer::ListenAndServe() {
    auto& st = state_;
    // serve runs on the calling thread until the acceptor is closed.
    Status result = serve();
    std::lock_guard lock(st->mu);
    // serveEnded wakes waitListening even when serve failed before listening.
    st->serveEnded = true;
    st->cv.notify_all();
    return result;
}

Status HttpServer::serve() {
    auto& st = state_;
    {
        std::lock_guard lock(st->mu);
        // A Shutdown before listening leaves nothing to serve, and the call returns success.
        if (st->shuttingDown) return {};
    }
    auto port = parsePort(st->options.port);
    if (!port.ok())
        return Error::wrap(fmt::format("listen tcp :{}", st->options.port), port.error());
    if (st->options.tls) {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        // Only TLS 1.2 and newer are accepted: SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are switched off.
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
        ErrorCode ec;
        ctx->use_certificate_chain_file(st->options.certFile, ec);
        if (ec)
            return Error(fmt::format("failed to load TLS certificate {}: {}", st->options.certFile,
                                     ec.message()));
        // The key is read as PEM.
        ctx->use_private_key_file(st->options.keyFile, asio::ssl::context::pem, ec);
        if (ec)
            return Error(
                fmt::format("failed to load TLS key {}: {}", st->options.keyFile, ec.message()));
        st->tls = std::move(ctx);
    }

    asio::io_context ioc(1);
    tcp::acceptor acceptor(ioc);
    ErrorCode ec;
    // Every interface, IPv6 and IPv4 alike; IPv4 alone where the machine has no IPv6.
    acceptor.open(tcp::v6(), ec);
    // Accepting IPv4 on the IPv6 socket gives one socket for both. A failure here also leads to
    // the IPv4 fallback.
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    tcp::endpoint endpoint(tcp::v6(), port.value());
    if (ec) {
        ErrorCode ignored;
        acceptor.close(ignored);
        ec = {};
        acceptor.open(tcp::v4(), ec);
        endpoint = tcp::endpoint(tcp::v4(), port.value());
    }
    // reuse_address lets the port be bound again while old connections to it linger.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(fmt::format("listen tcp :{}: {}", st->options.port, ec.message()));

    asio::steady_timer retry(ioc);
    {
        std::lock_guard lock(st->mu);
        // Checked again because a Shutdown after the first check found no acceptor to close, and
        // this one would otherwise stay open.
        if (st->shuttingDown) return {};
        st->acceptIoc = &ioc;
        st->acceptor = &acceptor;
        // local_endpoint resolves a requested port 0 to the port the system chose.
        st->port = acceptor.local_endpoint().port();
        st->cv.notify_all();
    }
    acceptNext(st, acceptor, retry);
    // Runs only accepts and retries; it returns once the acceptor is closed and the chain of
    // accepts ends.
    ioc.run();
    std::lock_guard lock(st->mu);
    // Cleared under mu before the locals are destroyed, so Shutdown never posts to a context that
    // is gone.
    st->acceptIoc = nullptr;
    st->acceptor = nullptr;
    st->port = 0;
    return {};
}

Status HttpServer::Shutdown(std::chrono::milliseconds budget) {
    auto& st = state_;
    std::unique_lock lock(st->mu);
    // From now on no new request starts, and every answer closes its connection.
    st->shuttingDown = true;
    if (st->acceptIoc != nullptr) {
        tcp::acceptor* acceptor = st->acceptor;
        // The acceptor belongs to the accept context, so its close is posted there rather than
        // done on this thread.
        asio::post(*st->acceptIoc, [acceptor] {
            ErrorCode ec;
            acceptor->close(ec);
        });
    }
    // Only idle connections are closed here; busy ones finish their request and then see
    // shuttingDown.
    for (const auto& session : st->sessions) session->close(false);
    // Waits up to budget for answered requests; WebSockets are not counted. On timeout the
    // requests keep running, and only the returned error reports it.
    if (!st->cv.wait_for(lock, budget, [&] { return st->activeRequests <= 0; })) {
        return Error("context deadline exceeded");
    }
    return {};
}

unsigned short HttpServer::waitListening(std::chrono::milliseconds wait) const {
    std::unique_lock lock(state_->mu);
    // Returns 0 when a shutdown or a failed serve comes first, or when the wait passes before the
    // server is listening.
    state_->cv.wait_for(lock, wait, [this] {
        return state_->port != 0 || state_->shuttingDown || state_->serveEnded;
    });
    return state_->port;
}

}  // namespace trevanik::webserver
