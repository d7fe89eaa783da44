// One upgraded WebSocket connection as the hub drives it: messages in one at a time, a bounded
// queue of messages out, deadlines and pings kept by the connection itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trevanik::webserver::websocket {

// The close code of a message longer than the read limit.
inline constexpr int kCloseMessageTooBig = 1009;
// The close code of a message that finds the server out of room for incoming messages.
inline constexpr int kCloseTryAgainLater = 1013;
// The close code of a message the server will not handle: one that nests too deeply.
inline constexpr int kClosePolicyViolation = 1008;

// One outgoing text message: bytes of its own, then bytes that other messages may share (one
// schedule, encoded once, goes to every browser that asks without a copy), then a fixed ending.
struct OutgoingText {
    std::string own;
    std::shared_ptr<const std::string> shared;
    std::string_view ending;  // static text
    std::size_t size() const { return own.size() + (shared ? shared->size() : 0) + ending.size(); }
};

struct ConnOptions {
    std::size_t readLimit = 4 * 1024 * 1024;    // bytes per incoming message
    std::chrono::milliseconds pongWait{60000};  // silence after which the connection ends
    std::chrono::milliseconds pingPeriod{54000};
    std::chrono::milliseconds writeWait{10000};  // per write
    // A message must arrive whole within this time of its first bytes, whatever control frames
    // come between its pieces.
    std::chrono::milliseconds messageWait{10000};
    std::size_t queueSize = 256;  // messages waiting to be written
    // Bytes waiting to be written; a message that would take them over it ends the connection as
    // a reader too slow for what it asked. When nothing waits, a message of any size is queued.
    std::size_t queueBytes = 8 * 1024 * 1024;
};

// What a connection reports. Each runs on one of the server's network threads, one at a time
// for a connection, and must not wait: hand anything slow to a thread of your own.
class Conn;

struct ConnEvents {
    // The handshake is accepted; called with the connection just before its answer is sent. The
    // first message is read once readNext() is called.
    std::function<void(const std::shared_ptr<Conn>& conn)> onOpen;
    // One whole text or binary message. Nothing more is read until readNext().
    std::function<void(std::string message)> onMessage;
    // A message was longer than the read limit; nothing more is read.
    std::function<void()> onTooBig;
    // The server holds all it may of incoming messages and this one found no room; nothing more
    // is read.
    std::function<void()> onNoRoom;
    // A message did not arrive whole within the message wait; nothing more is read, and a close
    // asked for ends the connection once what is queued is written, without a close frame (the
    // closing handshake would wait for the rest of the message).
    std::function<void()> onTooSlow;
    // A write or a ping failed; nothing more is written.
    std::function<void(const Error& error)> onWriteFailed;
    std::function<void(const Error& error)> onPingFailed;
    // Once, when reading has ended for good: the peer closed (the error's status is its close
    // code, 1005 when it gave none), the read deadline passed, the network failed, or the
    // connection was closed from this side. Also when the handshake failed, with or without onOpen
    // before (an accepted handshake whose answer could not be sent).
    std::function<void(const Error& error)> onClosed;
};

// Every method may be called from any thread and never waits.
class Conn {
  public:
    virtual ~Conn() = default;

    // Queues one text message; false when the queue is full or the connection is closing, in
    // which case the message is dropped. A message over the queue's bytes also ends the
    // connection, reported as a failed write.
    virtual bool send(OutgoingText text) = 0;
    // Reads the first message once the connection is open, or the next once the last one has
    // been handled.
    virtual void readNext() = 0;
    // Writes what is queued, then a close frame with the code and reason (at most 123 bytes),
    // then ends the connection.
    virtual void closeAfterQueued(int code, std::string reason) = 0;
    // Ends the connection at once; nothing more is read or written.
    virtual void close() = 0;
};

}  // namespace trevanik::webserver::websocket
