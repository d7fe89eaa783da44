// The WHEP endpoint on "/whep/": each POSTed SDP offer becomes one WebRTC session that sends the
// current live tracks to that viewer; DELETE of the session's location ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "backend/logger/logger.h"
#include "backend/webserver/http_types.h"
#include "backend/webserver/internal/whep/offer_worker.h"
#include "backend/webserver/internal/whep/session_path.h"
#include "base/address_key.h"
#include "base/rare_warning.h"
#include "base/task_group.h"
#include "sorvane/local_track.h"
#include "webrtc/api.h"

namespace webrtc {
class PeerConnection;
}

namespace trevanik::webserver::whep {

struct Options {
    // The one STUN server of every peer connection ("stun:host:port"); empty: host candidates only.
    std::string stunServer;
    // Sessions at once, offers still being answered included. An offer past it takes the place of
    // a session that has not connected, of an address that holds more places than the offer's;
    // with none it is answered 503.
    int maxSessions = 32;
    // Places (sessions and offers still being answered) one address holds at once (IPv6: one /64
    // network); an offer past it is answered 503.
    int maxSessionsPerAddress = 4;
    // A session whose ICE has not connected this long after its answer went out gives up its
    // place (its peer connection fails).
    std::chrono::milliseconds iceTimeout{5000};
    // Time limits of the WebRTC stack (gathering, connecting); tests shorten them.
    webrtc::Settings webrtc;
    // The time of the lines that clients set off again and again; empty: the steady clock.
    RareWarning::Now warningClock;
};

// Delivers the answer to a request; may be called from any thread, once.
using Respond = std::function<void(Response)>;

class Handler : public std::enable_shared_from_this<Handler> {
  public:
    // Called after every change of the number of sessions, with the new number, on the thread
    // that made the change.
    using ConnectionsChanged = std::function<void(int count)>;

    // Throws std::runtime_error "failed to create WebRTC API: ..." when the stack cannot start.
    static std::shared_ptr<Handler> New(const logger::LoggerPtr& log,
                                        ConnectionsChanged onConnectionsChanged,
                                        Options options = {});
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // The tracks new sessions send; both absent ends every session (without waiting).
    void SetTracks(sorvane::LocalTrackPtr video, sorvane::LocalTrackPtr audio);

    // Answers every request under "/whep/". Never waits: an offer is answered on the handler's
    // own thread, and a POST's answer goes out once ICE gathering has ended, from the stack's
    // thread. Throws std::runtime_error when no session identifier can be made (the random
    // source failed).
    void HandleWhepRequest(const Request& request, Respond respond);

    // Ends every session and waits until all are ended.
    void CloseAllSessions();
    // Answers queued offers without a session, ends every session and lets go of the WebRTC
    // stack, whose loop then ends; new offers are answered 503.
    void Shutdown();

    std::size_t sessionCount() const;

  private:
    Handler(const logger::LoggerPtr& log, ConnectionsChanged onConnectionsChanged, Options options);
    // One peer connection and who holds its place.
    struct Session {
        std::shared_ptr<webrtc::PeerConnection> pc;
        AddressKey address;
        std::uint64_t order = 0;  // the offers in the order they came
        bool connected = false;   // its peer connection has connected
        Respond reply;            // its POST's, until the answer goes out
    };
    enum class Room { Taken, AddressFull, Full };

    void handleNewSession(const Request& request, Respond respond);
    // On the offer thread, in the slot reserveSlot() took.
    void startSession(const std::string& id, const AddressKey& address, const std::string& offer,
                      const Respond& respond);
    // Takes a place for an offer from the address; when every place is taken, that of a session
    // which has not connected, whose peer connection then goes to `madeWay` and, when it was still
    // gathering, its POST's reply to `madeWayReply`.
    Room reserveSlot(const AddressKey& address, std::shared_ptr<webrtc::PeerConnection>& madeWay,
                     std::string& madeWayID, Respond& madeWayReply);
    void releaseSlot(const AddressKey& address);
    void handleDeleteSession(const Request& request, Respond respond);
    void addSession(const std::string& id, const AddressKey& address,
                    std::shared_ptr<webrtc::PeerConnection> pc, Respond reply);
    // from: the client whose address key the session's log lines count against; none when no
    // client set them off.
    bool removeSession(const std::string& id, const AddressKey& from = {});
    // Under sessionsMu_: takes the session out and gives back its address's place; none when it
    // is not there.
    std::shared_ptr<webrtc::PeerConnection> takeSessionLocked(const std::string& id);
    // Closes what takeSessionLocked() took and reports the new count.
    void closeSession(const std::string& id, const std::shared_ptr<webrtc::PeerConnection>& pc,
                      const AddressKey& from = {});
    void reportCount();
    // On a thread of its own; fromWatcher: the connection failed or closed by itself.
    void removeSessionLater(const std::string& id, const AddressKey& from, bool fromWatcher);
    // Work that waits (closing connections) on a thread of the handler's own group, which
    // Shutdown waits for.
    void runInBackground(const char* name, std::function<void(Handler&)> work);
    void watchState(const std::string& id, const AddressKey& from,
                    const std::shared_ptr<webrtc::PeerConnection>& pc);
    void answer(const std::string& id, const AddressKey& from,
                const std::shared_ptr<webrtc::PeerConnection>& pc, const Respond& respond);

    logger::LoggerPtr logger_;
    std::shared_ptr<webrtc::API> api_;
    webrtc::Configuration iceServers_;
    ConnectionsChanged onConnectionsChanged_;
    const int maxSessions_;
    const int maxSessionsPerAddress_;
    std::map<std::string, Session> sessions_;
    int pendingOffers_ = 0;             // slots taken by offers not yet in sessions_
    std::map<AddressKey, int> places_;  // sessions and pending offers of each address
    std::uint64_t offersTaken_ = 0;
    mutable std::shared_mutex sessionsMu_;
    std::mutex reportMu_;  // orders the reports of the count
    sorvane::LocalTrackPtr videoTrack_;
    sorvane::LocalTrackPtr audioTrack_;
    mutable std::shared_mutex tracksMu_;

    std::atomic<bool> closing_{false};  // shutting down: queued offers make no session
    // A flood of offers is refused by the hundred a second: its lines come once a minute.
    RareWarning notReadyWarning_;
    RareWarning sessionLimitWarning_;
    RareWarning addressLimitWarning_;
    RareWarning madeWayWarning_;
    RareWarning descriptorWarning_;
    RareWarning invalidOfferWarning_;
    // Its tasks use every member above, and it stops first.
    OfferWorker offers_;
    // Last: removals and answers that wait, on threads of their own. They hold no reference to
    // the handler: its end joins them before anything they use goes.
    TaskGroup background_;
};

}  // namespace trevanik::webserver::whep
