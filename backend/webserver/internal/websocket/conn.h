// One upgraded WebSocket connection as the hub drives it: one reader thread, one writer thread,
// and close from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "backend/base/result.h"

namespace trevanik::webserver::websocket {

// The status of a read that failed because the message was longer than the read limit; no close
// code is negative.
inline constexpr int kReadLimitExceeded = -1;

class Conn {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~Conn() = default;

    // Reader side. A message longer than the limit fails the read with kReadLimitExceeded; the
    // rest of it is left unread and the connection stays open for a reply and a close.
    virtual void setReadLimit(std::size_t bytes) = 0;
    // When the deadline passes the connection fails; a later call moves it.
    virtual void setReadDeadline(Clock::time_point deadline) = 0;
    // Runs on the connection's I/O thread for every pong; must not block.
    virtual void setPongHandler(std::function<void()> handler) = 0;
    // The next text or binary message. When the peer sent a close frame the error's status is
    // its close code (1005 when it had none).
    virtual Result<std::string> readMessage() = 0;

    // Writer side: each write fails when it has not finished by the deadline.
    virtual Status writeText(std::string_view text, Clock::time_point deadline) = 0;
    virtual Status writePing(Clock::time_point deadline) = 0;
    // A close frame with the code (none when 0), then the peer's close is awaited.
    virtual Status writeClose(int code, Clock::time_point deadline) = 0;

    // Closes the network connection; pending and later reads and writes fail.
    virtual void close() = 0;
};

}  // namespace trevanik::webserver::websocket
