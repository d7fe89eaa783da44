// One WebSocket connection on its own strand: the handshake answer, messages read one at a time
// within the read limit, the time a message may take to arrive and the server's budget for
// incoming messages (its address's share of it), a queue bounded in messages and bytes written
// one message at a time with a deadline each, pings, and the deadline that only pongs move.
#include <array>
#include <deque>

#include <fmt/format.h>
#include <boost/beast/websocket.hpp>

#include "backend/webserver/internal/net/server_state.h"
#include "base/address_key.h"

namespace trevanik::webserver::net {

namespace {

namespace ws = beast::websocket;

constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kFirstPiece = 4 * 1024;  // the smallest piece

// A message of ordinary size, a console's commit of a real schedule included (40 programs take
// about 11 KB). It is handed on at once, where a larger one waits for its turn among those being
// handled (State::turns), as its decoding takes many times its size. And the budget for incoming
// messages counts only what a message holds beyond it, so that it always finds room whatever
// others hold: all connections together hold at most the connection cap times this besides.
constexpr std::size_t kOrdinaryMessage = 64 * 1024;

std::size_t beyondOrdinary(std::size_t bytes) {
    return bytes > kOrdinaryMessage ? bytes - kOrdinaryMessage : 0;
}

Error wsError(const ErrorCode& ec) {
    return Error("websocket: " + ec.message());
}

class WebSocketSession final : public Connection,
                               public websocket::Conn,
                               public std::enable_shared_from_this<WebSocketSession> {
  public:
    WebSocketSession(std::shared_ptr<State> st, AnyStream stream, BeastRequest req,
                     std::unique_ptr<Slot> slot, const websocket::ConnOptions& options,
                     websocket::ConnEvents events)
        : st_(std::move(st)),
          executor_(stream.get_executor()),
          ws_(std::move(stream)),
          req_(std::move(req)),
          slot_(std::move(slot)),
          key_(slot_->key()),
          options_(options),
          events_(std::move(events)),
          readDeadline_(executor_),
          writeDeadline_(executor_),
          messageDeadline_(executor_),
          pingTimer_(executor_) {
        ws_.set_option(
            ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
        ws_.read_message_max(0);  // the limit is checked per message in readPiece
        buffer_.max_size(options_.readLimit + 1);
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

    // Where the upgrade is answered: until it sends its first message it is idle as an HTTP
    // connection is, in the order of the upgrades (a console sends at once, and is busy from then
    // on): among its address's connections, those that have been silent longest make way first.
    void start() {
        slot_->attach(weak_from_this());
        slot_->idle();
        asio::dispatch(executor_, [self = shared_from_this()] { self->begin(); });
    }

    bool send(websocket::OutgoingText text) override {
        const std::size_t bytes = text.size();
        {
            std::lock_guard lock(mu_);
            if (closing_ || queue_.size() >= options_.queueSize) return false;
            if (queuedBytes_ > 0 &&
                bytes > options_.queueBytes - std::min(queuedBytes_, options_.queueBytes)) {
                closing_ = true;
                asio::post(executor_,
                           [self = shared_from_this(), bytes] { self->dropSlowReader(bytes); });
                return false;
            }
            queuedBytes_ += bytes;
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

    void closeAfterQueued(int code, std::string reason) override {
        {
            std::lock_guard lock(mu_);
            if (closing_) return;
            closing_ = true;
            closeCode_ = code;
            closeReason_ = std::move(reason);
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
        if (closed_) return;  // it made way for a new connection before it began
        if (!st_->add(shared_from_this())) {
            closeSocket(Error("websocket: the server is closing"));
            return;
        }
        registered_ = true;
        writeDeadline_.arm<&WebSocketSession::onHandshakeTimeout>(st_->options.writeStallTimeout,
                                                                  shared_from_this());
        ws_.async_accept(req_, [self = shared_from_this()](ErrorCode ec) { self->onAccepted(ec); });
    }

    void onHandshakeTimeout() {
        closeSocket(Error("websocket: handshake deadline exceeded: i/o timeout"), true);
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
        readDeadline_.arm<&WebSocketSession::onReadTimeout>(options_.pongWait, shared_from_this());
    }
    void onReadTimeout() { closeSocket(Error("websocket: read deadline exceeded: i/o timeout")); }

    void startRead() {
        readWanted_ = true;
        if (closed_ || reading_ || !opened_ || stopped_) return;
        readWanted_ = false;
        reading_ = true;
        slot_->answered();  // the last message has been handled
        hold(0);
        endTurn();
        readPiece();
    }

    // The message is read piece by piece, so that one over the limit is noticed before it is
    // held whole; its rest stays unread. The buffer grows only with the budget's consent, and at
    // most by what has arrived, so a client holds about as much of the budget as it has sent.
    void readPiece() {
        const std::size_t have = buffer_.size();
        std::size_t piece =
            std::min(options_.readLimit + 1 - have, std::clamp(have, kFirstPiece, kReadPiece));
        // Below the ordinary size the buffer grows to it and no further, which the budget does
        // not count, until the message is known to be larger.
        if (have < kOrdinaryMessage) piece = std::min(piece, kOrdinaryMessage - have);
        if (!reserve(have + piece)) return noRoom();
        ws_.async_read_some(buffer_, piece, [self = shared_from_this()](ErrorCode ec, std::size_t) {
            self->onRead(ec);
        });
    }

    // Grows the buffer to hold at least `capacity` bytes, asking the budget first for all it will
    // take: the buffer grows to twice what it holds when that is more, up to the read limit.
    bool reserve(std::size_t capacity) {
        if (capacity <= buffer_.capacity()) return true;
        const std::size_t grown =
            std::min(buffer_.max_size(), std::max(capacity, 2 * buffer_.size()));
        if (!hold(grown)) return false;
        buffer_.reserve(capacity);
        return true;
    }

    // Takes from the server's budget, or gives back to it, so that this connection holds what
    // `bytes` of message cost; false when the budget has no room.
    bool hold(std::size_t bytes) {
        const std::size_t want = beyondOrdinary(bytes);
        if (want > held_) {
            refusal_ = st_->incoming.take(key_, want - held_, st_->options.maxIncomingMessageBytes,
                                          st_->options.maxIncomingMessageBytesPerAddress);
            if (refusal_ != ReceiveBudget::Taken::Yes) return false;
        }
        // Once most of a flood of messages has gone, what it held is given back to the system.
        if (want < held_ && st_->incoming.give(key_, held_ - want)) giveBackMemory();
        held_ = want;
        return true;
    }

    void freeBuffer() {
        buffer_.clear();
        buffer_.shrink_to_fit();
    }

    void noRoom() {
        reading_ = false;
        stopped_ = true;
        freeBuffer();
        hold(0);
        std::size_t times = 0;
        if (refusal_ == ReceiveBudget::Taken::AddressFull) {
            if (st_->incomingAddressFull.due(times)) {
                st_->log->Warn(
                    "Incoming messages from one address hold all the memory allowed it; closing "
                    "its connections whose message finds no room",
                    "address", key_.text(), "limit", st_->options.maxIncomingMessageBytesPerAddress,
                    "closed", times);
            }
        } else if (st_->incomingFull.due(times)) {
            st_->log->Warn(
                "Incoming messages hold all the memory allowed them; closing connections "
                "whose message finds no room",
                "limit", st_->options.maxIncomingMessageBytes, "closed", times);
        }
        if (events_.onNoRoom) events_.onNoRoom();
    }

    void onRead(ErrorCode ec) {
        if (closed_) return;
        if (stopped_) {
            reading_ = false;  // the message ran out of time while this read waited
            return;
        }
        if (ec) {
            reading_ = false;
            return closeSocket(readFailure(ec));
        }
        if (buffer_.size() > options_.readLimit) {
            reading_ = false;
            stopped_ = true;
            freeBuffer();
            hold(0);
            if (events_.onTooBig) events_.onTooBig();
            return;
        }
        if (!ws_.is_message_done()) {
            if (!messageBegun_) {
                messageBegun_ = true;
                messageDeadline_.arm<&WebSocketSession::onMessageTimeout>(options_.messageWait,
                                                                          shared_from_this());
            }
            return readPiece();
        }
        messageBegun_ = false;
        messageDeadline_.pause();
        reading_ = false;
        // Its first message is handled before it may make way, as a request is answered; later
        // ones are not, or a crowd that kept sending would never make way.
        if (!(said_ ? slot_->busy() : slot_->answering(true))) {
            return closeSocket(Error("websocket: made way for a new connection"));
        }
        said_ = true;
        message_ = beast::buffers_to_string(buffer_.data());
        freeBuffer();
        hold(message_.size());  // less than the buffer held: always granted
        if (message_.size() <= kOrdinaryMessage) return deliver();
        turn_ = st_->turns.enter(message_.size(), [self = shared_from_this()] {
            asio::post(self->executor_, [self] { self->deliver(); });
        });
    }

    // A read still waits for the rest of the message; its buffer goes with the session. What the
    // message held of the budget is given back at once.
    void onMessageTimeout() {
        if (closed_ || stopped_) return;
        stopped_ = true;
        timedOut_ = true;
        hold(0);
        if (events_.onTooSlow) events_.onTooSlow();
    }

    void deliver() {
        if (closed_) return;
        if (events_.onMessage) events_.onMessage(std::move(message_));
        message_ = {};
    }

    // The last message has been handled, or the connection has ended.
    void endTurn() {
        if (turn_ == 0) return;
        st_->turns.leave(turn_);
        turn_ = 0;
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
        std::optional<websocket::OutgoingText> next;
        int closeCode = 0;
        std::string closeReason;
        {
            std::lock_guard lock(mu_);
            if (!queue_.empty()) {
                next = std::move(queue_.front());
                queue_.pop_front();
                queuedBytes_ -= next->size();
            } else if (closing_) {
                closeCode = closeCode_;
                closeReason = closeReason_;
            }
        }
        if (next) {
            current_ = std::move(next);
            return startWrite(
                [this](auto done) {
                    const std::string_view shared =
                        current_->shared ? std::string_view(*current_->shared) : std::string_view();
                    const std::array<asio::const_buffer, 3> pieces{
                        asio::buffer(current_->own), asio::buffer(shared.data(), shared.size()),
                        asio::buffer(current_->ending.data(), current_->ending.size())};
                    ws_.text(true);
                    ws_.async_write(pieces, std::move(done));
                },
                false);
        }
        if (closeCode != 0 && timedOut_) {
            // The closing handshake reads until the peer's close frame, which would come after the
            // rest of a message that is not coming.
            return closeSocket(Error("websocket: closed in the middle of a message"));
        }
        if (closeCode != 0) {
            startWrite(
                [this, closeCode, closeReason](auto done) {
                    ws_.async_close(
                        ws::close_reason(static_cast<ws::close_code>(closeCode), closeReason),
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
        writeDeadline_.arm<&WebSocketSession::onWriteTimeout>(options_.writeWait,
                                                              shared_from_this());
        start([self = shared_from_this()](ErrorCode ec, auto&&...) { self->onWritten(ec); });
    }

    void onWriteTimeout() {
        Error timeout("websocket: write deadline exceeded: i/o timeout");
        failWrite(timeout);
        closeSocket(timeout, true);
    }

    // A browser that asks for more than it reads: its queue is dropped with it.
    void dropSlowReader(std::size_t bytes) {
        Error slow(fmt::format(
            "websocket: a message of {} bytes would go over the {} bytes allowed to wait for a "
            "browser that reads too slowly",
            bytes, options_.queueBytes));
        failWrite(slow);
        closeSocket(slow, true);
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

    // `reset`: dropped for not reading what it was sent, which the kernel then drops too.
    void closeSocket(const Error& why, bool reset = false) {
        if (closed_) return;
        closed_ = true;
        readDeadline_.stop();
        writeDeadline_.stop();
        messageDeadline_.stop();
        pingTimer_.cancel();
        if (reset) {
            ws_.next_layer().abort();
        } else {
            ws_.next_layer().close();
        }
        slot_.reset();
        {
            std::lock_guard lock(mu_);
            closing_ = true;
            queue_.clear();
            queuedBytes_ = 0;
        }
        // A read may still use the buffer until it completes; it goes with the session.
        hold(0);
        message_ = {};
        endTurn();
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
    std::unique_ptr<Slot> slot_;
    const ConnectionCounts::Key key_;  // its address, for its share of the incoming budget
    const websocket::ConnOptions options_;
    websocket::ConnEvents events_;  // strand only; emptied once closed
    Deadline readDeadline_;
    Deadline writeDeadline_;
    Deadline messageDeadline_;  // armed from a message's first bytes until it is whole
    asio::steady_timer pingTimer_;
    beast::flat_buffer buffer_;

    // Strand only.
    bool registered_ = false;
    bool opened_ = false;      // the answer has been sent
    bool readWanted_ = false;  // readNext() came before the answer was sent
    bool closed_ = false;
    bool reading_ = false;
    bool stopped_ = false;       // a message was refused: nothing more is read
    bool messageBegun_ = false;  // part of a message has arrived
    bool timedOut_ = false;      // it did not arrive whole in time
    bool writing_ = false;
    bool writeFailed_ = false;
    bool pinging_ = false;  // the write in progress is a ping
    bool pingDue_ = false;
    bool closeSent_ = false;
    bool said_ = false;                               // a whole message has come
    std::optional<websocket::OutgoingText> current_;  // the message being written
    std::size_t held_ = 0;  // taken from the server's budget for incoming messages
    ReceiveBudget::Taken refusal_ = ReceiveBudget::Taken::Yes;  // why the last take failed
    std::string message_;             // the last whole message, until it is handed on
    HandlingTurns::Ticket turn_ = 0;  // its turn among the large messages being handled

    // Any thread.
    std::mutex mu_;
    std::deque<websocket::OutgoingText> queue_;
    std::size_t queuedBytes_ = 0;  // in the queue
    bool kicked_ = false;          // a pump is posted
    bool closing_ = false;         // nothing more is queued
    int closeCode_ = 0;
    std::string closeReason_;
};

}  // namespace

std::shared_ptr<websocket::Conn> startWebSocketSession(const std::shared_ptr<State>& st,
                                                       AnyStream stream, BeastRequest req,
                                                       std::unique_ptr<Slot> slot,
                                                       const websocket::ConnOptions& options,
                                                       websocket::ConnEvents events) {
    auto session = std::make_shared<WebSocketSession>(st, std::move(stream), std::move(req),
                                                      std::move(slot), options, std::move(events));
    session->start();
    return session;
}

}  // namespace trevanik::webserver::net
