#include "backend/webserver/internal/whep/handler.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/webserver/internal/websocket/hub.h"
#include "webrtc/peer_connection.h"

namespace trevanik::webserver::whep {

namespace {

const char* const kNotReady = "Media source is not ready yet, please try again shortly";
// The media source serves other viewers: this one finds no room, for the session limit or for
// want of descriptors.
const char* const kNoRoom = "Live preview has reached its limit of viewers, please try again later";
// The offer's address holds all the places one address may.
const char* const kNoRoomForAddress =
    "This address has reached its limit of live-preview viewers, please try again later";
// For the removals and answers still running at shutdown; what is left is joined at the end.
constexpr std::chrono::seconds kShutdownWait{10};

void addCors(Response& r) {
    r.set("Access-Control-Allow-Origin", "*");
    r.set("Access-Control-Allow-Methods", "POST, DELETE, OPTIONS");
    r.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    r.set("Access-Control-Expose-Headers", "Location");
}

// Every answer carries the CORS headers, and only the first answer to a request is sent: a
// failure found after the answer was armed (a POST whose local description fails) must not
// answer twice.
Respond corsOnce(Respond respond) {
    auto sent = std::make_shared<std::atomic<bool>>(false);
    return [respond = std::move(respond), sent](Response r) {
        if (sent->exchange(true)) return;
        addCors(r);
        respond(std::move(r));
    };
}

}  // namespace

Handler::Handler(const logger::LoggerPtr& log, ConnectionsChanged onConnectionsChanged,
                 Options options)
    : logger_(log->WithModule("whep")),
      onConnectionsChanged_(std::move(onConnectionsChanged)),
      maxSessions_(options.maxSessions),
      maxSessionsPerAddress_(options.maxSessionsPerAddress),
      notReadyWarning_(options.warningClock),
      sessionLimitWarning_(options.warningClock),
      addressLimitWarning_(options.warningClock),
      madeWayWarning_(options.warningClock),
      descriptorWarning_(options.warningClock),
      invalidOfferWarning_(options.warningClock) {
    if (!options.stunServer.empty()) iceServers_.iceServers.push_back({{options.stunServer}});
}

std::shared_ptr<Handler> Handler::New(const logger::LoggerPtr& log,
                                      ConnectionsChanged onConnectionsChanged, Options options) {
    std::shared_ptr<Handler> h(new Handler(log, std::move(onConnectionsChanged), options));
    auto settings = options.webrtc;
    settings.iceTimeout = options.iceTimeout;
    settings.warn = [logger = h->logger_](const std::string& text) {
        logger->ClientWarn({}, "WebRTC stack warning", "detail", text);
    };
    auto api = webrtc::API::New(std::move(settings));
    if (!api) throw std::runtime_error("failed to create WebRTC API: " + api.error().text());
    h->api_ = api.value();
    return h;
}

Handler::~Handler() {
    closing_ = true;
    offers_.stop();
}

void Handler::SetTracks(sorvane::LocalTrackPtr video, sorvane::LocalTrackPtr audio) {
    std::unique_lock lock(tracksMu_);
    if (video == videoTrack_ && audio == audioTrack_) return;
    logger_->Debug("Media tracks have been updated by parent server", "hasVideo", video != nullptr,
                   "hasAudio", audio != nullptr);
    videoTrack_ = std::move(video);
    audioTrack_ = std::move(audio);
    if (!videoTrack_ && !audioTrack_) {
        runInBackground("whep close all", [](Handler& self) { self.CloseAllSessions(); });
    }
}

void Handler::HandleWhepRequest(const Request& request, Respond respond) {
    Respond reply = corsOnce(std::move(respond));
    if (request.method == "POST") {
        handleNewSession(request, std::move(reply));
    } else if (request.method == "DELETE") {
        handleDeleteSession(request, std::move(reply));
    } else if (request.method == "OPTIONS") {
        reply(Response{204});
    } else {
        reply(textResponse(405, "Method not allowed"));
    }
}

void Handler::handleNewSession(const Request& request, Respond reply) {
    // Counted by the peer's own address: the headers a proxy sets are the client's to choose.
    const AddressKey& address = request.peer;
    logger_->ClientDebug({address, logger::ClientKind::Offer},
                         "WHEP POST request received, creating new session.");
    bool tracks = false;
    {
        std::shared_lock lock(tracksMu_);
        tracks = videoTrack_ || audioTrack_;
    }
    if (!tracks) {
        logger_->Rarely(logger::Level::Warn, notReadyWarning_,
                        "WHEP request rejected: media source tracks are not available.");
        reply(textResponse(503, kNotReady));
        return;
    }
    // The server has read the whole body before the route runs, unless it was over its limit.
    if (request.bodyTooLarge) {
        logger_->ClientDebug({address}, "WHEP offer over the size limit", "limitExceeded", true);
        reply(textResponse(400, "Failed to read SDP offer"));
        return;
    }
    // A failing random source faults this request here, before it holds anything.
    std::string id = websocket::generateID();
    std::shared_ptr<webrtc::PeerConnection> madeWay;
    std::string madeWayID;
    Respond madeWayReply;
    std::size_t times = 0;
    switch (reserveSlot(address, madeWay, madeWayID, madeWayReply)) {
        case Room::Taken: break;
        case Room::AddressFull:
            if (addressLimitWarning_.due(times)) {
                logger_->Warn("WHEP request rejected: address limit reached.", "remoteAddr",
                              request.remoteAddr, "limit", maxSessionsPerAddress_, "refused",
                              times);
            }
            reply(textResponse(503, kNoRoomForAddress));
            return;
        case Room::Full:
            if (sessionLimitWarning_.due(times)) {
                logger_->Warn("WHEP request rejected: session limit reached.", "limit",
                              maxSessions_, "refused", times);
            }
            reply(textResponse(503, kNoRoom));
            return;
    }
    if (madeWay) {
        if (madeWayWarning_.due(times)) {
            logger_->Warn(
                "WHEP session limit reached; a session that has not connected makes way for "
                "each new offer",
                "limit", maxSessions_, "closed", times);
        }
        // An offer still gathering when it made way is told so now: its session is gone.
        if (madeWayReply) madeWayReply(textResponse(503, kNoRoom));
        // Its close is ours, not news from the peer: the watcher has nothing to tell of it.
        runInBackground("whep session removal", [madeWay, madeWayID](Handler& self) {
            madeWay->OnConnectionStateChange({});
            self.closeSession(madeWayID, madeWay);
        });
    }
    bool queued = offers_.post([this, id, address, offer = request.body, reply] {
        try {
            startSession(id, address, offer, reply);
        } catch (const std::exception& e) {
            logger_->ClientError({address}, "WHEP offer handling ended by a fault", "sessionID", id,
                                 "error", std::string(e.what()));
            reply(textResponse(500, "Internal server error"));
        }
    });
    if (!queued) {
        releaseSlot(address);
        reply(textResponse(503, kNotReady));
    }
}

Handler::Room Handler::reserveSlot(const AddressKey& address,
                                   std::shared_ptr<webrtc::PeerConnection>& madeWay,
                                   std::string& madeWayID, Respond& madeWayReply) {
    std::unique_lock lock(sessionsMu_);
    const auto placesOf = [&](const AddressKey& key) {
        const auto it = places_.find(key);
        return it == places_.end() ? 0 : it->second;
    };
    const int own = placesOf(address);
    if (own >= maxSessionsPerAddress_) return Room::AddressFull;
    if (static_cast<int>(sessions_.size()) + pendingOffers_ >= maxSessions_) {
        // A session whose peer has not connected (an offer that never will, as likely as not) of
        // an address that holds more places than this one: of the address that holds the most,
        // the oldest. A console's own offer, which connects within moments, is the newest.
        const std::string* chosen = nullptr;
        int chosenPlaces = 0;
        std::uint64_t chosenOrder = 0;
        for (const auto& [id, session] : sessions_) {
            const int places = placesOf(session.address);
            if (session.connected || places <= own) continue;
            if (chosen == nullptr || places > chosenPlaces ||
                (places == chosenPlaces && session.order < chosenOrder)) {
                chosen = &id;
                chosenPlaces = places;
                chosenOrder = session.order;
            }
        }
        if (chosen == nullptr) return Room::Full;
        madeWayID = *chosen;
        madeWayReply = std::move(sessions_.at(madeWayID).reply);
        madeWay = takeSessionLocked(madeWayID);
    }
    ++pendingOffers_;
    ++places_[address];
    return Room::Taken;
}

void Handler::releaseSlot(const AddressKey& address) {
    std::unique_lock lock(sessionsMu_);
    --pendingOffers_;
    if (--places_[address] == 0) places_.erase(address);
}

void Handler::startSession(const std::string& id, const AddressKey& address,
                           const std::string& offer, const Respond& reply) {
    // The offer's slot goes back on every way out that makes no session, a fault's too.
    struct Slot {
        Handler& handler;
        const AddressKey& address;
        bool held = true;
        ~Slot() {
            if (held) handler.releaseSlot(address);
        }
    } slot{*this, address};
    sorvane::LocalTrackPtr video, audio;
    {
        std::shared_lock lock(tracksMu_);
        video = videoTrack_;
        audio = audioTrack_;
    }
    if (closing_ || (!video && !audio)) {
        reply(textResponse(503, kNotReady));
        return;
    }
    auto created = api_->NewPeerConnection(iceServers_);
    if (!created) {
        if (created.error().status() == EMFILE) {
            if (std::size_t times = 0; descriptorWarning_.due(times)) {
                logger_->Warn("WHEP request rejected: too few file descriptors left.", "error",
                              created.error().text(), "refused", times);
            }
            reply(textResponse(503, kNoRoom));
        } else {
            logger_->ClientError({address}, "Failed to create PeerConnection", "error",
                                 created.error().text());
            reply(textResponse(500, "Failed to create PeerConnection"));
        }
        return;
    }
    auto pc = created.value();
    slot.held = false;  // addSession turns it into the session's
    addSession(id, address, pc, reply);
    watchState(id, address, pc);

    // Answered before the session goes: its removal lets the gathering wait below go, whose
    // answer (that the session has ended) must not come first.
    // What the client's own offer causes (held: its warning) is told once a minute.
    auto fail = [&](const char* what, const Error& error, int status, const char* body,
                    RareWarning* held = nullptr) {
        if (held) {
            logger_->Rarely(logger::Level::Error, *held, what, "error", error.text(), "sessionID",
                            id);
        } else {
            logger_->ClientError({address}, what, "error", error.text(), "sessionID", id);
        }
        // Its close is ours, not news from the peer: the watcher has nothing to tell of it. It
        // goes before the answer, after which the client may end the tracks and so every session.
        pc->OnConnectionStateChange({});
        reply(error.status() == EMFILE ? textResponse(503, kNoRoom) : textResponse(status, body));
        removeSessionLater(id, address, false);
    };
    if (video) {
        if (auto added = pc->AddTrack(video); !added) {
            return fail("Failed to add video track", added.error(), 500, "Internal server error");
        }
    }
    if (audio) {
        if (auto added = pc->AddTrack(audio); !added) {
            return fail("Failed to add audio track", added.error(), 500, "Internal server error");
        }
    }
    if (auto set = pc->SetRemoteDescription({webrtc::SdpType::Offer, offer}); !set) {
        return fail("Failed to set remote description", set.error(), 400, "Invalid SDP Offer",
                    &invalidOfferWarning_);
    }
    auto answerSdp = pc->CreateAnswer();
    if (!answerSdp) {
        return fail("Failed to create answer", answerSdp.error(), 500,
                    "Could not create SDP Answer");
    }
    // Armed before the local description starts gathering. The wait holds no thread: the answer
    // goes out from the stack's thread when gathering ends.
    // Weak: the stack's thread must never hold the last reference to the handler (whose end
    // stops that thread).
    pc->OnGatheringComplete(
        [weakSelf = weak_from_this(), id, from = address, weak = std::weak_ptr(pc), reply] {
            auto self = weakSelf.lock();
            auto pc = weak.lock();
            if (self && pc) self->answer(id, from, pc, reply);
        });
    if (auto set = pc->SetLocalDescription(answerSdp.value()); !set) {
        return fail("Failed to set local description", set.error(), 500, "Internal server error");
    }
}

void Handler::answer(const std::string& id, const AddressKey& from,
                     const std::shared_ptr<webrtc::PeerConnection>& pc, const Respond& reply) {
    bool live = false;
    {
        std::unique_lock lock(sessionsMu_);
        if (auto it = sessions_.find(id); it != sessions_.end()) {
            live = true;
            it->second.reply = nullptr;  // answered here: it no longer makes way with a reply
        }
    }
    auto local = live ? pc->LocalDescription() : std::nullopt;
    if (!local) {
        // The session ended while it gathered: the tracks went away, or it was deleted.
        bool tracks = false;
        {
            std::shared_lock lock(tracksMu_);
            tracks = videoTrack_ || audioTrack_;
        }
        reply(tracks ? textResponse(500, "Internal server error") : textResponse(503, kNotReady));
        return;
    }
    Response r;
    r.status = 201;
    r.set("Content-Type", "application/sdp");
    r.set("Location", sessionLocation(id));
    r.body = local->sdp;
    reply(std::move(r));
    logger_->ClientDebug({from}, "WebRTC session created successfully", "sessionID", id);
}

void Handler::handleDeleteSession(const Request& request, Respond reply) {
    std::string id = extractSessionID(request.path);
    // Closing waits for the tracks' writers to stop: not on the server's own thread.
    runInBackground("whep delete", [id, from = request.peer, reply](Handler& self) {
        bool existed = self.removeSession(id, from);
        reply(existed ? Response{204} : textResponse(404, "Session not found"));
    });
}

void Handler::watchState(const std::string& id, const AddressKey& from,
                         const std::shared_ptr<webrtc::PeerConnection>& pc) {
    std::weak_ptr<Handler> weak = weak_from_this();
    pc->OnConnectionStateChange([weak, id, from](webrtc::PeerConnectionState state) {
        auto self = weak.lock();
        if (!self) return;
        self->logger_->ClientDebug({from}, "Peer Connection State changed", "sessionID", id,
                                   "state", std::string(webrtc::toString(state)));
        // A viewer that has connected keeps its place (until it ends).
        if (state == webrtc::PeerConnectionState::Connected) {
            std::unique_lock lock(self->sessionsMu_);
            if (auto it = self->sessions_.find(id); it != self->sessions_.end()) {
                it->second.connected = true;
            }
        }
        // The removal closes the connection, which changes its state again: never here.
        if (state == webrtc::PeerConnectionState::Failed ||
            state == webrtc::PeerConnectionState::Closed) {
            self->removeSessionLater(id, from, true);
        }
    });
}

void Handler::addSession(const std::string& id, const AddressKey& address,
                         std::shared_ptr<webrtc::PeerConnection> pc, Respond reply) {
    {
        std::unique_lock lock(sessionsMu_);
        --pendingOffers_;
        sessions_[id] = Session{std::move(pc), address, offersTaken_++, false, std::move(reply)};
    }
    reportCount();
}

void Handler::reportCount() {
    // Changes on several threads at once must not leave an older number last: each report
    // tells the number of sessions at the time it is made, one report at a time.
    std::lock_guard order(reportMu_);
    std::size_t size = 0;
    {
        std::shared_lock lock(sessionsMu_);
        size = sessions_.size();
    }
    if (onConnectionsChanged_) onConnectionsChanged_(static_cast<int>(size));
}

bool Handler::removeSession(const std::string& id, const AddressKey& from) {
    std::shared_ptr<webrtc::PeerConnection> pc;
    {
        std::unique_lock lock(sessionsMu_);
        pc = takeSessionLocked(id);
    }
    if (!pc) return false;
    closeSession(id, pc, from);
    return true;
}

std::shared_ptr<webrtc::PeerConnection> Handler::takeSessionLocked(const std::string& id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    auto pc = std::move(it->second.pc);
    if (auto places = places_.find(it->second.address);
        places != places_.end() && --places->second == 0) {
        places_.erase(places);
    }
    sessions_.erase(it);
    return pc;
}

void Handler::closeSession(const std::string& id, const std::shared_ptr<webrtc::PeerConnection>& pc,
                           const AddressKey& from) {
    if (pc->ConnectionState() != webrtc::PeerConnectionState::Closed) {
        logger_->ClientDebug({from}, "Closing peer connection for session", "sessionID", id);
        if (auto closed = pc->Close(); !closed) {
            logger_->ClientError({from}, "Error during peer connection close", "sessionID", id,
                                 "error", closed.error().text());
        }
    }
    reportCount();
}

void Handler::removeSessionLater(const std::string& id, const AddressKey& from, bool fromWatcher) {
    runInBackground("whep session removal", [id, from, fromWatcher](Handler& self) {
        if (fromWatcher) {
            self.logger_->ClientWarn({from}, "Session entered failed/closed state, cleaning up.",
                                     "sessionID", id);
        }
        self.removeSession(id, from);
    });
}

void Handler::runInBackground(const char* name, std::function<void(Handler&)> work) {
    background_.spawn(name, [this, work = std::move(work)](std::stop_token) { work(*this); });
}

void Handler::CloseAllSessions() {
    std::vector<std::string> ids;
    {
        std::unique_lock lock(sessionsMu_);
        for (const auto& [id, pc] : sessions_) ids.push_back(id);
    }
    if (ids.empty()) return;
    logger_->Debug("Closing all WebRTC sessions", "count", static_cast<int>(ids.size()));
    // All at once, as each close waits for its tracks' writers; the group's end joins them all.
    TaskGroup removals([this](const std::string& task, const std::string& fault) {
        logger_->Error("Task ended by a fault", "task", task, "error", fault);
    });
    for (const auto& id : ids) {
        removals.spawn("whep session removal", [this, id](std::stop_token) { removeSession(id); });
    }
}

void Handler::Shutdown() {
    logger_->Debug("WHEP handler shutting down.");
    // Offers still queued are answered without a session.
    closing_ = true;
    offers_.stop();
    CloseAllSessions();
    // Removals and answers already started on threads of their own finish before we return.
    if (auto late = background_.wait(kShutdownWait); !late.empty()) {
        logger_->Error("Tasks did not end in time", "tasks", late, "wait", kShutdownWait);
    }
    // The offer thread, the stack's only other user, has ended: with the last connection gone
    // the stack's loop ends here, not when the handler goes.
    api_.reset();
}

std::size_t Handler::sessionCount() const {
    std::shared_lock lock(sessionsMu_);
    return sessions_.size();
}

}  // namespace trevanik::webserver::whep
