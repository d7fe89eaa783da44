// One WebSocket connection on its own strand: the handshake answer, messages read one at a time
// within the read limit, a bounded queue written one message at a time with a deadline each,
// pings, and the deadline that only pongs move.
#include <deque>

#include <fmt/format.h>
#include <boost/beast/websocket.hpp>

#include "backend/webserver/internal/net/server_state.h"

namespace trevanik::webserver::net {

namespace {

namespace ws = beast::websocket;

constexpr std::size_t kReadPiece = 64 * 1024;

Error wsError(const ErrorCode& ec) {
    return Error("websocket: " + ec.message());
}

class WebSocketSession final : public Connection,
                               public websocket::Conn,
                               public std::enable_shared_from_this<WebSocketSession> {
  public:
    WebSocketSession(std::shared_ptr<State> st, AnyStream stream, BeastRequest req, Slot slot,
                     const websocket::ConnOptions& options, websocket::ConnEvents events)
        : st_(std::move(st)),
          executor_(stream.get_executor()),
          ws_(std::move(stream)),
          req_(std::move(req)),
          slot_(std::move(slot)),
          options_(options),
          events_(std::move(events)),
          readDeadline_(executor_),
          writeDeadline_(executor_),
          pingTimer_(executor_) {
        ws_.set_option(
            ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
        ws_.read_message_max(0);  // the limit is checked per message in readPiece
        // Runs as the handshake answer is made, before a byte of it is sent: a client that has
        // read its 101 finds the connection already open on this side.
        ws_.set_option(ws::stream_base::decorator([this](ws::response_type& res) {
            if (res.result() != beast::http::status::switching_protocols || closed_) return;
            if (events_.onOpen) events_.onOpen(shared_from_this());
        }));
        ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
            // Only pongs move the deadline: a browser that talks but never answers pings goes.
            if (kind == ws::frame_type::pong && !closed_) armReadDeadline();
        });
    }

    void start() {
        asio::dispatch(executor_, [self = shared_from_this()] { self->begin(); });
    }

    bool send(std::shared_ptr<const std::string> text) override {
        {
            std::lock_guard lock(mu_);
            if (closing_ || queue_.size() >= options_.queueSize) return false;
            queue_.push_back(std::move(text));
            if (kicked_) return true;
            kicked_ = true;
        }
        asio::post(executor_, [self = shared_from_this()] { self->pump(); });
        return true;
    }

    void readNext() override {
        asio::post(executor_, [self = shared_from_this()] { self->startRead(); });
    }

    void closeAfterQueued(int code) override {
        {
            std::lock_guard lock(mu_);
            if (closing_) return;
            closing_ = true;
            closeCode_ = code;
        }
        asio::post(executor_, [self = shared_from_this()] { self->pump(); });
    }

    void close() override { closeNow(); }

    void closeIfIdle() override {}  // not waited for at shutdown; the hub closes it

    void closeNow() override {
        asio::post(executor_, [self = shared_from_this()] {
            self->closeSocket(Error("websocket: use of closed network connection"));
        });
    }

  private:
    void begin() {
        if (!st_->add(shared_from_this())) {
            closeSocket(Error("websocket: the server is closing"));
            return;
        }
        registered_ = true;
        writeDeadline_.arm(st_->options.writeStallTimeout, shared_from_this(),
                           &WebSocketSession::onHandshakeTimeout);
        ws_.async_accept(req_, [self = shared_from_this()](ErrorCode ec) { self->onAccepted(ec); });
    }

    void onHandshakeTimeout() {
        closeSocket(Error("websocket: handshake deadline exceeded: i/o timeout"));
    }

    void onAccepted(ErrorCode ec) {
        writeDeadline_.pause();
        if (closed_) return;
        if (ec) return closeSocket(wsError(ec));
        req_ = {};
        opened_ = true;
        armReadDeadline();
        schedulePing();
        if (readWanted_) startRead();
        pump();
    }

    void armReadDeadline() {
        readDeadline_.arm(options_.pongWait, shared_from_this(), &WebSocketSession::onReadTimeout);
    }
    void onReadTimeout() { closeSocket(Error("websocket: read deadline exceeded: i/o timeout")); }

    void startRead() {
        readWanted_ = true;
        if (closed_ || reading_ || !opened_ || tooBig_) return;
        readWanted_ = false;
        reading_ = true;
        buffer_.consume(buffer_.size());
        readPiece();
    }

    // The message is read piece by piece, so that one over the limit is noticed before it is
    // held whole; its rest stays unread.
    void readPiece() {
        const std::size_t room = options_.readLimit + 1 - buffer_.size();
        ws_.async_read_some(
            buffer_, std::min(room, kReadPiece),
            [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(ErrorCode ec) {
        if (closed_) return;
        if (ec) {
            reading_ = false;
            return closeSocket(readFailure(ec));
        }
        if (buffer_.size() > options_.readLimit) {
            reading_ = false;
            tooBig_ = true;
            if (events_.onTooBig) events_.onTooBig();
            return;
        }
        if (!ws_.is_message_done()) return readPiece();
        reading_ = false;
        std::string message = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (events_.onMessage) events_.onMessage(std::move(message));
    }

    Error readFailure(const ErrorCode& ec) {
        if (ec == ws::error::closed) {
            int code = static_cast<int>(ws_.reason().code);
            if (code == 0) code = 1005;
            return Error(fmt::format(
                             "websocket: close {} {}", code,
                             std::string(ws_.reason().reason.data(), ws_.reason().reason.size())))
                .withStatus(code);
        }
        if (ec == asio::error::eof || ec == asio::error::connection_reset) {
            return Error("websocket: close 1006 (abnormal closure): unexpected EOF")
                .withStatus(1006);
        }
        return wsError(ec);
    }

    void schedulePing() {
        pingTimer_.expires_after(options_.pingPeriod);
        pingTimer_.async_wait([self = shared_from_this()](ErrorCode ec) {
            if (ec || self->closed_) return;
            self->pingDue_ = true;
            self->pump();
            self->schedulePing();
        });
    }

    // Starts the next write when none is running: a due ping first, then the oldest message,
    // then, once the queue is empty, a requested close.
    void pump() {
        {
            std::lock_guard lock(mu_);
            kicked_ = false;
        }
        if (closed_ || writing_ || writeFailed_ || !opened_) return;
        if (pingDue_) {
            pingDue_ = false;
            return startWrite([this](auto done) { ws_.async_ping({}, std::move(done)); }, true);
        }
        std::shared_ptr<const std::string> next;
        int closeCode = 0;
        {
            std::lock_guard lock(mu_);
            if (!queue_.empty()) {
                next = std::move(queue_.front());
                queue_.pop_front();
            } else if (closing_) {
                closeCode = closeCode_;
            }
        }
        if (next) {
            current_ = std::move(next);
            return startWrite(
                [this](auto done) {
                    ws_.text(true);
                    ws_.async_write(asio::buffer(*current_), std::move(done));
                },
                false);
        }
        if (closeCode != 0) {
            startWrite(
                [this, closeCode](auto done) {
                    ws_.async_close(ws::close_reason(static_cast<std::uint16_t>(closeCode)),
                                    std::move(done));
                },
                false);
            closeSent_ = true;
        }
    }

    template <class Start>
    void startWrite(Start start, bool ping) {
        writing_ = true;
        pinging_ = ping;
        writeDeadline_.arm(options_.writeWait, shared_from_this(),
                           &WebSocketSession::onWriteTimeout);
        start([self = shared_from_this()](ErrorCode ec, auto&&...) { self->onWritten(ec); });
    }

    void onWriteTimeout() {
        Error timeout("websocket: write deadline exceeded: i/o timeout");
        failWrite(timeout);
        closeSocket(timeout);
    }

    void onWritten(ErrorCode ec) {
        writing_ = false;
        writeDeadline_.pause();
        current_.reset();
        if (closeSent_) {
            return closeSocket(Error("websocket: closed after a message over the read limit"));
        }
        if (closed_) return;
        if (ec) return failWrite(wsError(ec));
        pump();
    }

    // Nothing more is written; the hub hears of it once.
    void failWrite(const Error& error) {
        if (closed_ || writeFailed_) return;
        writeFailed_ = true;
        const auto& report = pinging_ ? events_.onPingFailed : events_.onWriteFailed;
        if (report) report(error);
    }

    void closeSocket(const Error& why) {
        if (closed_) return;
        closed_ = true;
        readDeadline_.stop();
        writeDeadline_.stop();
        pingTimer_.cancel();
        ws_.next_layer().close();
        slot_.release();
        {
            std::lock_guard lock(mu_);
            closing_ = true;
            queue_.clear();
        }
        // The events hold what the hub keeps of this connection, which holds this session: let go.
        websocket::ConnEvents events = std::move(events_);
        events_ = {};
        if (events.onClosed) events.onClosed(why);
        // Last, so that the server's Close sees the hub told before it finds no connection left.
        if (registered_) {
            registered_ = false;
            st_->remove(this);
        }
    }

    std::shared_ptr<State> st_;
    asio::any_io_executor executor_;  // the connection's strand
    ws::stream<AnyStream> ws_;
    BeastRequest req_;  // until the handshake is answered
    Slot slot_;
    const websocket::ConnOptions options_;
    websocket::ConnEvents events_;  // strand only; emptied once closed
    Deadline readDeadline_;
    Deadline writeDeadline_;
    asio::steady_timer pingTimer_;
    beast::flat_buffer buffer_;

    // Strand only.
    bool registered_ = false;
    bool opened_ = false;      // the answer has been sent
    bool readWanted_ = false;  // readNext() came before the answer was sent
    bool closed_ = false;
    bool reading_ = false;
    bool tooBig_ = false;
    bool writing_ = false;
    bool writeFailed_ = false;
    bool pinging_ = false;  // the write in progress is a ping
    bool pingDue_ = false;
    bool closeSent_ = false;
    std::shared_ptr<const std::string> current_;  // the message being written

    // Any thread.
    std::mutex mu_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool kicked_ = false;   // a pump is posted
    bool closing_ = false;  // nothing more is queued
    int closeCode_ = 0;
};

}  // namespace

std::shared_ptr<websocket::Conn> startWebSocketSession(const std::shared_ptr<State>& st,
                                                       AnyStream stream, BeastRequest req,
                                                       Slot slot,
                                                       const websocket::ConnOptions& options,
                                                       websocket::ConnEvents events) {
    auto session = std::make_shared<WebSocketSession>(st, std::move(stream), std::move(req),
                                                      std::move(slot), options, std::move(events));
    session->start();
    return session;
}

}  // namespace trevanik::webserver::net
