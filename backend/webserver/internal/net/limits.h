// What the server's connections may hold, counted across all of them: open sockets (in total and
// from one address) and the bytes of incoming WebSocket messages not yet handled.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "base/rare_warning.h"

namespace trevanik::webserver::net {

// Open sockets, in total and per address. Any thread.
class ConnectionCounts {
  public:
    // IPv4 addresses count one by one, IPv6 ones by their /64 network, which one host commonly
    // holds whole.
    using Key = std::array<unsigned char, 16>;
    static Key keyOf(const boost::asio::ip::address& address);

    enum class Taken { Yes, ServerFull, AddressFull };
    Taken take(const Key& key, std::size_t maxTotal, std::size_t maxPerAddress);
    void release(const Key& key);

  private:
    std::mutex mu_;
    std::size_t total_ = 0;
    std::map<Key, std::size_t> perAddress_;
};

// Counts one open socket against the caps while it is held; moves with the socket from the HTTP
// session to the WebSocket session.
class Slot {
  public:
    Slot() = default;
    Slot(ConnectionCounts* counts, const ConnectionCounts::Key& key) : counts_(counts), key_(key) {}
    Slot(Slot&& other) noexcept
        : counts_(std::exchange(other.counts_, nullptr)), key_(other.key_) {}
    Slot& operator=(Slot&& other) noexcept {
        release();
        counts_ = std::exchange(other.counts_, nullptr);
        key_ = other.key_;
        return *this;
    }
    ~Slot() { release(); }
    void release() {
        if (counts_ != nullptr) counts_->release(key_);
        counts_ = nullptr;
    }

  private:
    ConnectionCounts* counts_ = nullptr;
    ConnectionCounts::Key key_{};
};

// Bytes that all connections together may hold in incoming messages. Any thread.
class ByteBudget {
  public:
    // False, taking nothing, when the total would go over the limit.
    bool take(std::size_t bytes, std::size_t limit);
    void give(std::size_t bytes);

  private:
    std::mutex mu_;
    std::size_t held_ = 0;
};

}  // namespace trevanik::webserver::net
