// What the server's connections may hold, counted across all of them: open sockets (in total and
// from one address, with the order in which they make way for new ones) and the bytes of request
// bodies and incoming WebSocket messages not yet handled.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/address_key.h"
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

// Open sockets, in total and per address, and which one makes way for a new connection when the
// total is reached. Any thread.
class ConnectionCounts {
  public:
    using Clock = std::chrono::steady_clock;
    // Where its time comes from; empty: the steady clock. Tests pass a clock they move.
    using Now = std::function<Clock::time_point()>;
    // IPv4 addresses count one by one, IPv6 ones by their /64 network (base/address_key.h): the
    // key the listener makes as it accepts a connection.
    using Key = AddressKey;

    // Before the first connection. For `grace` after its accept, an address's only connection
    // that has come past the checks never makes way for another address's until it has had its
    // say: it has its first request or message to make.
    void setGrace(std::chrono::milliseconds grace, Now now = {});

    enum class Taken { Yes, Waiting, ServerFull, AddressFull };
    struct Admission {
        Taken taken = Taken::ServerFull;
        // Counts the new socket while held: with Yes, or with Waiting, where it waits beyond the
        // caps for its first request's header (Slot::judge).
        std::unique_ptr<Slot> slot;
        // When a cap was reached: the connection that gave its place to the new one. Its slot no
        // longer counts; the caller closes it.
        std::shared_ptr<Connection> madeWay;
        bool sameAddress = false;  // it made way at its address's share
        bool waited = false;       // it was waiting beyond the caps, the one waiting longest
    };
    // At its address's share, that address's own connection idle longest makes way, or none.
    // At the total, one that has done nothing yet makes way first, of any address, ties
    // included; else, when the new connection's address holds as many as any, only one of its
    // own idle connections may; else one of an address that holds more than the new connection's
    // does: of the address that holds the most (chooseMakingWay). A connection whose request is
    // being answered never makes way. With none to make way the new one is refused. A connection
    // from an address that has held one long (it is open still, or ended a little while ago) has
    // that one's standing: a console that reconnects keeps its place.
    // `judgeAtHeader` (a password is asked for): at either cap the new connection is not judged
    // now but once its first request's header shows whether it has the password (Slot::judge);
    // until then it waits beyond the caps, with at most waitingMost(maxTotal) others, the one
    // waiting longest making way for the next.
    Admission take(const Key& key, std::size_t maxTotal, std::size_t maxPerAddress,
                   bool judgeAtHeader = false);

    // How many connections may wait beyond the caps for their first request's header.
    static std::size_t waitingMost(std::size_t maxTotal);

    std::size_t total();

  private:
    friend class Slot;

    // Connections in the order in which they came into a state: a list through the slots
    // themselves, so that a connection going idle or busy with every request allocates nothing.
    struct SlotList {
        Slot* oldest = nullptr;
        Slot* newest = nullptr;
    };
    // What one address holds: its idle and busy connections, and those whose request is being
    // answered, which never make way.
    struct Address {
        std::size_t count = 0;
        SlotList idle;
        SlotList busy;
        SlotList answering;
    };

    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

    // All below with mu_ held.
    // Counts the slot in a place, making room when a cap is reached; Yes, or why there is none.
    Taken seat(Slot& slot, std::size_t maxTotal, std::size_t maxPerAddress, Clock::time_point at,
               Admission& admission);
    // The first slot of the list whose connection can still be closed and may make way for a new
    // one (that has given the password when `credentialed`); none when there is none.
    static Slot* firstOpen(const SlotList& list, bool credentialed = false);
    static bool mayMakeWay(const Slot& slot, bool credentialed);
    // A connection that has done nothing yet (idle, and Slot::untried), whatever its age and its
    // address, of the address that holds the most, the one accepted first. Else, for a new
    // connection that has given the password, one that has not, whatever its address holds.
    // Else, of the addresses that hold more connections than the new connection's, the address
    // that holds the most gives one: a connection that is no longer new before a new one, one idle
    // before one busy, the longest idle, else the busy one of the newest standing. Else, when the
    // new connection's address holds as many as any, its own connection idle longest. So a crowd
    // that comes after a console, or holds places without a word, makes way among its own, and a
    // newcomer is not pushed out before it has had its say (ConnectionCounts::setGrace). A
    // connection that has given the password makes way only for one that has too (`credentialed`),
    // and one whose request is being answered for none. None when no connection may make way.
    Slot* chooseMakingWay(const Key& key, Clock::time_point now, bool credentialed);
    // Since when the address has held a connection long: the oldest standing of its open
    // connections that have held theirs long, or the remembered one of an address whose
    // connection ended a little while ago; `now` when none.
    Clock::time_point standingOf(const Key& key, Clock::time_point now);
    // Keeps the standing of a connection that held its place long, as it ends.
    void remember(const Slot& slot, Clock::time_point now);
    // True when many connections were open and most have gone: then the memory they freed is to
    // be given back to the system, which would otherwise keep it for this process.
    bool uncount(const Key& key);
    static void append(SlotList& list, Slot& slot);
    static void unlink(Slot& slot);
    // Moves the counted slot to the newest end of that list of its address.
    void place(Slot& slot, SlotList Address::*list);

    std::chrono::milliseconds grace_{0};
    Now now_;
    std::mutex mu_;
    std::size_t total_ = 0;
    std::size_t peak_ = 0;  // the most open at once since memory was last given back
    std::map<Key, Address> perAddress_;
    // Connections beyond the caps that wait for their first request's header, not counted above.
    SlotList waiting_;
    std::size_t waitingCount_ = 0;
    // Addresses whose connection that held its place long has ended: since when they held one,
    // and when it ended. Bounded in number and in time; when full, those of the newest standing
    // are forgotten first, so a crowd cannot push out what it has not held longer.
    struct Remembered {
        Clock::time_point since;
        Clock::time_point ended;
    };
    std::map<Key, Remembered> remembered_;
};

// Counts one open socket against the caps while it is held, and keeps its connection's place in
// the order in which connections make way. Moves with the socket from the HTTP session to the
// WebSocket session (in a unique_ptr, so that the list's links stay put). Any thread.
class Slot {
  public:
    Slot(ConnectionCounts* counts, const ConnectionCounts::Key& key) : counts_(counts), key_(key) {}
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The connection that makes way when this slot is chosen.
    void attach(std::weak_ptr<Connection> connection);
    // Its request's header has been read: `credentialed` when it holds the password. One that
    // waited beyond the caps is judged now (ConnectionCounts::take), and the admission says
    // whether it has a place; none when it had one already (or has made way, which busy() and
    // answering() then tell).
    std::optional<ConnectionCounts::Admission> judge(bool credentialed, std::size_t maxTotal,
                                                     std::size_t maxPerAddress);
    // Nothing in progress (waiting for a request, a WebSocket that has sent no message, or
    // draining a refused request): it makes way before its address's busy connections, the
    // longest idle first.
    void idle();
    // A request whose body is still coming, an answer the client has still to take, or a
    // WebSocket that has sent a message. False when the connection has already been chosen to
    // make way; it is then to close.
    bool busy();
    // A request in hand until its answer has been written, or a WebSocket's first message until
    // it has been handled (`said`): it never makes way meanwhile. False when the connection has
    // already been chosen to make way; it is then to close.
    bool answering(bool said = false);
    // Its answer written, or its message handled: busy, when it was answering.
    void answered();
    // A request of it went past the checks every route makes: it is answered with less than 400
    // (`said`: it has had its say), its answer is awaited, or it was upgraded to a WebSocket. A
    // refusal, a 401 for a missing password among them, does not count.
    void shown(bool said);
    // Its address holds over three quarters of its share.
    bool crowded(std::size_t maxPerAddress);
    const ConnectionCounts::Key& key() const { return key_; }

  private:
    friend class ConnectionCounts;
    ConnectionCounts* counts_;
    const ConnectionCounts::Key key_;
    // Under the counts' lock.
    std::weak_ptr<Connection> connection_;
    ConnectionCounts::SlotList* list_ = nullptr;  // the list it is in; none once it made way
    Slot* older_ = nullptr;
    Slot* newer_ = nullptr;
    // Nothing answered yet, and no standing of its address: while idle, it makes way first.
    bool untried() const { return !shown_ && standing_ == accepted_; }
    // Moves the counted slot to that list of its address; false when it has made way.
    bool moveTo(ConnectionCounts::SlotList ConnectionCounts::Address::*list, bool said = false);

    ConnectionCounts::Clock::time_point accepted_{};
    ConnectionCounts::Clock::time_point since_{};  // when it came into its list
    // Its accept, or since when its address has held a connection long when that is earlier.
    ConnectionCounts::Clock::time_point standing_{};
    bool waiting_ = false;       // beyond the caps until its first request's header
    bool credentialed_ = false;  // a request of it held the password
    bool shown_ = false;         // a request went past the checks
    bool said_ = false;          // a request answered, or a message received
    bool gone_ = false;          // made way, or found no place: no longer counted
};

// Bytes that all connections together may hold of one kind (request bodies, incoming messages).
// Any thread.
class ByteBudget {
  public:
    // False, taking nothing, when the total would go over the limit.
    bool take(std::size_t bytes, std::size_t limit);
    // True when much was held and most has gone: then the memory freed is to be given back to
    // the system (giveBackMemory), which would otherwise keep it for this process.
    [[nodiscard]] bool give(std::size_t bytes);

  private:
    std::mutex mu_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;  // the most held at once since memory was last given back
};

// Bytes of incoming WebSocket messages held, in total and per address (IPv6: one /64 network):
// an address holds no more than its share, so that a few addresses cannot take the whole budget.
// Any thread.
class ReceiveBudget {
  public:
    enum class Taken { Yes, Full, AddressFull };
    // Takes nothing unless Yes.
    Taken take(const ConnectionCounts::Key& key, std::size_t bytes, std::size_t limit,
               std::size_t share);
    // True when much was held and most has gone (ByteBudget::give).
    [[nodiscard]] bool give(const ConnectionCounts::Key& key, std::size_t bytes);

  private:
    std::mutex mu_;
    ByteBudget total_;
    std::map<ConnectionCounts::Key, std::size_t> perAddress_;  // addresses that hold bytes
};

// Hands the free pages of every allocator arena back to the system: glibc keeps what threads
// freed, a flood's worth of buffers, until it is asked.
void giveBackMemory();

// Bytes of large incoming messages being handled at once, as decoding one takes many times its
// size: a message waits for its turn, in the order of arrival, until it fits beside the others or
// none is being handled. Any thread.
class HandlingTurns {
  public:
    using Ticket = std::uint64_t;
    // Before the first message.
    void setLimit(std::size_t limit) { limit_ = limit; }

    // Calls go() once the message's turn has come: at once, inside this call, or from the
    // leave() that makes room; go() must not wait, nor call back. The message's ticket, for
    // leave().
    Ticket enter(std::size_t bytes, std::function<void()> go);
    // The message has been handled, or its connection has ended while it waited (then go() is
    // not called). Gives memory back once a large amount has been handled.
    void leave(Ticket ticket);

  private:
    struct Waiting {
        std::size_t bytes;
        std::function<void()> go;
    };

    std::size_t limit_ = 0;
    std::mutex mu_;
    Ticket next_ = 1;
    std::size_t held_ = 0;
    std::map<Ticket, std::size_t> handled_;  // the messages in hand
    std::map<Ticket, Waiting> waiting_;      // by ticket: in the order of arrival
    std::size_t sinceGivenBack_ = 0;         // bytes handled since memory was last given back
};

}  // namespace trevanik::webserver::net
