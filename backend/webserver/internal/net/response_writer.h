// The writing of one HTTP connection's answers and the limits that go with it: the send buffer
// that bounds what the kernel holds of them, the write limit, which counts again with every byte
// the client takes, and the reset that ends a connection whose client takes nothing for that long.
// Besides the answers themselves (from memory, or files read from disk in pieces): the interim
// "100 Continue", and the wait until the client has taken an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>

#include "backend/webserver/internal/net/server_state.h"

namespace trevanik::webserver::net {

// What the kernel may hold of one connection's answers not yet taken by the client (it doubles
// this for its bookkeeping): more than a LAN's or Wi-Fi's bandwidth-delay product, so that a
// schedule of megabytes and a preview's segments still flow at full speed, while a client that
// reads nothing holds at most this of the machine's TCP memory. Every accepted socket has it,
// WebSocket ones too (the listener sets it).
constexpr int kSendBufferBytes = 256 * 1024;

// How an answer goes out.
struct Framing {
    unsigned version = 11;  // the request's HTTP version
    bool head = false;      // answers a HEAD request: the body's length without the body
    bool keepAlive = false;
};

// On the connection's strand; one write or wait at a time.
class ResponseWriter {
  public:
    // The connection the writer is part of. A write or wait holds it until it ends, and then
    // tells it how it ended: an error means the connection is to close (a client that took
    // nothing for the limit has already been reset).
    class Owner {
      public:
        virtual ~Owner() = default;
        virtual void onContinueWritten(ErrorCode ec) = 0;
        // All of the answer is with the kernel.
        virtual void onResponseWritten(ErrorCode ec) = 0;
        // The kernel has sent all of it (at once when it had already).
        virtual void onResponseTaken(ErrorCode ec) = 0;
    };

    // `limit`: how long a client may take none of what it is being sent.
    ResponseWriter(AnyStream& stream, std::chrono::milliseconds limit);

    void writeContinue(const std::shared_ptr<Owner>& owner, unsigned version);
    void write(const std::shared_ptr<Owner>& owner, Response response, const Framing& framing);
    // Waits until the kernel has sent all of the last answer, so that requests a client sends
    // one after another without reading the answers are answered one at a time as it reads them,
    // not into the send buffer as fast as they come.
    void awaitTaken(const std::shared_ptr<Owner>& owner);
    // The connection closes or is handed over: the limit runs no more.
    void stop() { deadline_.stop(); }

  private:
    void writeMessage(const std::shared_ptr<Owner>& owner);
    void writeFilePiece(const std::shared_ptr<Owner>& owner);
    void written(const std::shared_ptr<Owner>& owner, ErrorCode ec);
    void setUnsentMark(int bytes);

    // The write limit of the write or wait that begins now.
    void watch(const std::shared_ptr<Owner>& owner);
    void onLimit();
    // How the write or wait ended, after which the limit rests.
    ErrorCode ended(ErrorCode ec);

    AnyStream& stream_;
    const std::chrono::milliseconds limit_;
    Deadline deadline_;
    std::weak_ptr<ResponseWriter> self_;  // holds the owner, for the limit's renewal
    // What the client had taken at the last look at the kernel's count, and when that was.
    std::uint64_t taken_ = 0;
    Clock::time_point lookedAt_{};
    bool stalled_ = false;  // it took nothing for the limit: the connection has been reset

    std::optional<http::response<http::empty_body>> continue_;
    std::optional<Response> response_;
    std::optional<http::response<http::span_body<const char>>> message_;
    std::optional<http::serializer<false, http::span_body<const char>>> serializer_;
    bool sendFile_ = false;
    std::uint64_t fileSent_ = 0;
    std::vector<char> piece_;  // of the file being sent
};

}  // namespace trevanik::webserver::net
