// What the server's connections may hold, counted across all of them: open sockets (in total and
// from one address, with the idle ones in the order in which they make way for new ones) and the
// bytes of incoming WebSocket messages not yet handled.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "base/rare_warning.h"

namespace trevanik::webserver::net {

// One live connection as shutdown and the connection cap see it. Both methods may be called from
// any thread; the work runs on the connection's strand.
class Connection {
  public:
    virtual ~Connection() = default;
    // Closes it when it waits for (or is reading) a request; a request in progress finishes.
    virtual void closeIfIdle() = 0;
    virtual void closeNow() = 0;
};

class Slot;

// Open sockets, in total and per address, and the order in which idle ones make way for new
// ones. Any thread.
class ConnectionCounts {
  public:
    // IPv4 addresses count one by one, IPv6 ones by their /64 network, which one host commonly
    // holds whole.
    using Key = std::array<unsigned char, 16>;
    static Key keyOf(const boost::asio::ip::address& address);

    enum class Taken { Yes, ServerFull, AddressFull };
    struct Admission {
        Taken taken = Taken::ServerFull;
        std::unique_ptr<Slot> slot;  // counts the new socket while held; only when taken
        // When the total or the address's share was reached: the connection idle longest (of
        // that address, for its share), which gave its place to the new one. Its slot no longer
        // counts; the caller closes it.
        std::shared_ptr<Connection> madeWay;
        bool sameAddress = false;  // it made way at its address's share
    };
    Admission take(const Key& key, std::size_t maxTotal, std::size_t maxPerAddress);

    std::size_t total();

  private:
    friend class Slot;
    // mu_ held. True when many connections were open and most have gone: then the memory they
    // freed is to be given back to the system, which would otherwise keep it for this process.
    bool uncount(const Key& key);
    void unlink(Slot& slot);  // mu_ held
    // mu_ held. The connection idle longest (of the address, when given) gives up its place and
    // is returned; none when there is none.
    std::shared_ptr<Connection> makeWay(const Key* of);

    std::mutex mu_;
    std::size_t total_ = 0;
    std::size_t peak_ = 0;  // the most open at once since memory was last given back
    std::map<Key, std::size_t> perAddress_;
    // Idle connections, the longest idle first: a list through the slots themselves, so that a
    // connection going idle or busy with every request allocates nothing.
    Slot* oldest_ = nullptr;
    Slot* newest_ = nullptr;
};

// Counts one open socket against the caps while it is held, and keeps its connection's place in
// the order of the idle ones. Moves with the socket from the HTTP session to the WebSocket
// session (in a unique_ptr, so that the list's links stay put). Any thread.
class Slot {
  public:
    Slot(ConnectionCounts* counts, const ConnectionCounts::Key& key) : counts_(counts), key_(key) {}
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The connection that makes way when this slot is chosen.
    void attach(std::weak_ptr<Connection> connection);
    // Nothing in progress (waiting for a request, or draining one that was refused): when the
    // server is full it may make way for a new connection, the longest idle first.
    void idle();
    // A request in progress: the connection keeps its place. False when it has already been
    // chosen to make way; it is then to close.
    bool busy();
    // Its address holds over three quarters of its share.
    bool crowded(std::size_t maxPerAddress);

  private:
    friend class ConnectionCounts;
    ConnectionCounts* counts_;
    const ConnectionCounts::Key key_;
    // Under the counts' lock.
    std::weak_ptr<Connection> connection_;
    Slot* older_ = nullptr;
    Slot* newer_ = nullptr;
    bool linked_ = false;
    bool gone_ = false;  // made way: no longer counted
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
