// The WebSocket hub behind "/ws": registry of browser connections, routing of browser commands
// to callbacks on threads of the hub's own, and queued sends that never block the sender.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/logger/logger.h"
#include "backend/webserver/http_types.h"
#include "backend/webserver/internal/websocket/client_address.h"
#include "backend/webserver/internal/websocket/commit_rate.h"
#include "backend/webserver/internal/websocket/work_queue.h"
#include "backend/webserver/responder.h"
#include "base/address_key.h"
#include "base/go_json.h"
#include "base/rare_warning.h"

namespace trevanik::webserver::websocket {

// Each optional. OnClientConnected and the count that follows it run on a network thread as the
// handshake is answered and must not wait; the others run on the hub's own threads, one at a time
// and in order for one connection (a command's whole work before the connection's next message
// is read), and may wait: the network goes on meanwhile. The threads take the addresses in turn
// and, within one, its connections (WorkPool), so that no crowd holds up a console's command. All
// may send through the hub, whose sends never wait.
struct Callbacks {
    std::function<void(const std::string& id, const std::string& ip, const std::string& userAgent)>
        OnClientConnected;
    // ip: the client as logs show it (what a proxy says); address: the connection's peer as the
    // server counts it, for the log's share of each.
    std::function<void(const std::string& id, const std::string& ip, const AddressKey& address,
                       const std::string& userAgent, const std::string& reason)>
        OnClientDisconnected;
    std::function<void(std::int64_t count)> OnClientsChanged;
    // address: the connection's peer as the server counts it, for the log's share of each.
    std::function<void(const std::string& id, const AddressKey& address)> OnGetSchedule;
    std::function<void(const std::string& id, const AddressKey& address,
                       const std::string& rawPayload)>
        OnCommitSchedule;
    std::function<void(const std::string& id, const AddressKey& address)> OnGetStatus;
    std::function<void(const std::string& id, const std::string& ip, const AddressKey& address,
                       const std::string& rawPayload)>
        OnStartPreview;
    std::function<void(const std::string& id, const std::string& ip, const AddressKey& address)>
        OnStopPreview;
};

struct Timings {
    std::size_t readLimit = 4 * 1024 * 1024;    // bytes per browser message
    std::chrono::milliseconds pongWait{60000};  // silence after which a browser is dropped
    std::chrono::milliseconds pingPeriod{54000};
    std::chrono::milliseconds writeWait{10000};  // per write
    // A message must arrive whole within this time of its first bytes.
    std::chrono::milliseconds messageWait{10000};
    std::size_t queueSize = 256;  // messages waiting per connection
    // Bytes waiting per connection; a browser whose messages would go over it is dropped.
    std::size_t queueBytes = 8 * 1024 * 1024;
    int commandThreads = 4;  // run the callbacks
    // The time of the lines that clients set off again and again; empty: the steady clock.
    RareWarning::Now warningClock;
    // The time of the commit rule (commit_rate.h); empty: the steady clock.
    CommitRate::Now commitClock;
};

// 32 lower-case hexadecimal characters from 16 bytes of the system's secure random source.
// Throws "failed to generate random ID: ..." when the source fails.
std::string generateID();

// No "Origin" header (no browser page sent it), or the server's own origin: the scheme of this
// connection and the host and port of the request's Host header.
bool checkSameOrigin(const Request& req);

struct WSConnection;

class Handler : public std::enable_shared_from_this<Handler> {
  public:
    static std::shared_ptr<Handler> New(const logger::LoggerPtr& log, Callbacks callbacks,
                                        Timings timings = {});

    // The route "/ws": checks the origin and upgrades; the connection registers once the
    // handshake is answered.
    void HandleConnection(const Request& req, const Responder& responder);

    void SendToClient(const std::string& id, const std::string& action, const OrderedJson& payload);
    // The payload is JSON text as encodeJson writes it (compact, HTML-safe) and is sent as it is:
    // every message made from it shares its bytes. None sends null.
    void SendToClient(const std::string& id, const std::string& action,
                      std::shared_ptr<const std::string> encodedPayload);
    void Broadcast(const std::string& action, std::string_view rawPayload);
    // The address key of a registered connection, for the log; none when it is not registered.
    AddressKey clientAddress(const std::string& id);
    // Ends every connection with the reason "graceful_shutdown".
    void CloseAll();
    // Once the connections are gone: runs every callback still queued, then ends the hub's
    // threads, waiting up to `limit` (never from inside a callback). Returns the names of the
    // threads still running then.
    std::vector<std::string> Stop(std::chrono::milliseconds limit);

  private:
    Handler(const logger::LoggerPtr& log, Callbacks callbacks, Timings timings);
    ConnEvents eventsFor(const std::shared_ptr<WSConnection>& c);
    void registerConnection(const std::shared_ptr<WSConnection>& c);
    // With a close code the connection first sends what is queued and a close frame with that
    // code and close reason; without one it ends at once.
    void unregister(const std::shared_ptr<WSConnection>& c, const std::string& reason,
                    int closeCode = 0, std::string closeReason = {});
    void handleMessage(const std::shared_ptr<WSConnection>& c, const std::string& text);
    void handleTooBig(const std::shared_ptr<WSConnection>& c);
    void handleNoRoom(const std::shared_ptr<WSConnection>& c);
    void handleTooSlow(const std::shared_ptr<WSConnection>& c);
    // Under mu_: the registered connection, or none with a warning.
    WSConnection* registeredLocked(const std::string& id);
    // Under mu_.
    void enqueueLocked(WSConnection& c, OutgoingText text);
    void handleClosed(const std::shared_ptr<WSConnection>& c, const Error& error);
    void routeMessage(const std::shared_ptr<WSConnection>& c, const std::string& action,
                      const std::string& payload);
    bool registeredIP(const std::string& id, std::string& ip);

    std::map<std::string, std::shared_ptr<WSConnection>> connections_;
    std::shared_mutex mu_;
    logger::LoggerPtr logger_;
    Callbacks callbacks_;
    Timings timings_;
    std::shared_ptr<WorkPool> pool_;
    CommitRate commitRate_;
    // What a client's bad messages make us log comes once a minute, with the count held back.
    RareWarning upgradeFailed_;
    RareWarning tooLarge_;
    RareWarning tooSlow_;
    RareWarning unknownAction_;
    RareWarning sendBufferFull_;
    RareWarning broadcastDropped_;
    RareWarning commitsRefused_;
};

}  // namespace trevanik::webserver::websocket
