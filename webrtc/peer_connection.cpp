/*
 * A peer connection that answers a remote offer and sends local tracks over one ICE, DTLS-SRTP
 * transport. Every public method does its work inside loop_->invoke and returns the result that
 * work stored, so all fields below are touched only on the loop's thread. The calls must come in
 * order: AddTrack, SetRemoteDescription (negotiates plan_), CreateAnswer, then SetLocalDescription
 * with that exact answer, which starts DTLS, gathering and the periodic tick. ICE reaching
 * Connected starts the DTLS handshake, its keys create the SRTP sessions and start binding tracks
 * on a separate thread, and updateState derives the public state from the flags each step sets.
 */
#include "webrtc/peer_connection.h"

#include <algorithm>

#include "webrtc/address_lookup.h"
#include "webrtc/demux.h"
#include "webrtc/dtls_transport.h"
#include "webrtc/ice_transport.h"
#include "webrtc/main_loop.h"
#include "webrtc/media_transport.h"
#include "webrtc/random.h"
#include "webrtc/rtp.h"
#include "webrtc/rtp_sender.h"
#include "webrtc/srtp_session.h"

namespace webrtc {

using trevanik::Error;
using trevanik::Result;
using trevanik::Status;

std::string_view toString(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::New: return "new";
        case PeerConnectionState::Connecting: return "connecting";
        case PeerConnectionState::Connected: return "connected";
        case PeerConnectionState::Disconnected: return "disconnected";
        case PeerConnectionState::Failed: return "failed";
        case PeerConnectionState::Closed: return "closed";
    }
    // Reached only by a value outside the enumerators, which reads as closed.
    return "closed";
}

namespace {

Error closedError() {
    return Error("the peer connection is closed");
}

}  // namespace

// cname_ is 8 random bytes as 16 hex characters, shared by every sender in the answer; init() must
// run before the object is used.
PeerConnection::PeerConnection(std::shared_ptr<MainLoop> loop,
                               std::shared_ptr<const Settings> settings,
                               std::shared_ptr<const DtlsContext> dtls,
                               std::optional<std::pair<std::string, int>> stun)
    : loop_(std::move(loop)),
      settings_(std::move(settings)),
      dtlsContext_(std::move(dtls)),
      stun_(std::move(stun)),
      media_(std::make_shared<MediaTransport>()),
      cname_(randomHex(8)) {}

// ICE callbacks hold a raw this; on failure ice_ stays empty and the error is returned.
Status PeerConnection::init() {
    Status status;
    loop_->invoke([&] {
        IceTransport::Callbacks callbacks;
        callbacks.gatheringDone = [this] { completeGathering(); };
        callbacks.stateChanged = [this](IceState s) { onIceState(s); };
        callbacks.received = [this](std::span<const std::uint8_t> d) { onDatagram(d); };
        auto ice = IceTransport::Create(loop_, settings_->ice, std::move(callbacks));
        if (!ice) {
            status = ice.error();
            return;
        }
        ice_ = std::move(ice.value());
    });
    return status;
}

PeerConnection::~PeerConnection() {
    (void)Close();
    // Tasks posted before the last reference went (a late OnGatheringComplete) run now, while
    // this object still exists.
    loop_->invoke([] {});
}

Result<std::shared_ptr<sorvane::TrackLocalContext>> PeerConnection::AddTrack(
    sorvane::LocalTrackPtr track) {
    if (!track) return Error("no track to add");
    // Starting from the closed error means a connection already closing returns it without further
    // checks.
    Result<std::shared_ptr<sorvane::TrackLocalContext>> out = closedError();
    loop_->invoke([&] {
        if (closing_) return;
        if (remote_) {
            out = Error("tracks are added before the remote description");
            return;
        }
        // OR with 1 makes the SSRC odd, hence never zero; the sender id is 32 hex characters.
        auto sender = std::make_shared<RtpSender>(track, randomU32() | 1, randomHex(16),
                                                  track->StreamID(), media_);
        senders_.push_back(sender);
        out = std::shared_ptr<sorvane::TrackLocalContext>(sender);
    });
    return out;
}

Status PeerConnection::SetRemoteDescription(const SessionDescription& offer) {
    if (offer.type != SdpType::Offer) return Error("only an offer can be answered");
    // Parsing runs on the caller's thread, before the loop is entered.
    auto parsed = sdp::parse(offer.sdp);
    if (!parsed) return Error::wrap("the offer is not a session description", parsed.error());
    Status status = closedError();
    loop_->invoke([&] {
        if (closing_) return;
        if (remote_) {
            status = Error("the remote description is already set");
            return;
        }
        std::vector<MediaKind> kinds;
        // Kinds are listed in senders_ order, so every sender index in the plan is a position in
        // senders_.
        for (const auto& s : senders_) kinds.push_back(s->kind());
        auto plan = negotiate(*parsed, kinds, settings_->codecs);
        if (!plan) {
            status = plan.error();
            return;
        }
        plan_ = std::move(plan.value());
        remote_ = std::move(parsed.value());
        // Plan and offer are stored only once negotiation succeeded; each planned sender then
        // learns its section's codecs.
        for (const auto& section : plan_.sections) {
            if (section.sender) senders_[*section.sender]->setCodecs(section.codecs);
        }
        status = {};
    });
    return status;
}

// Each call draws a new session id and overwrites answerText_, so only the latest answer is
// accepted by SetLocalDescription.
Result<SessionDescription> PeerConnection::CreateAnswer() {
    Result<SessionDescription> out = closedError();
    loop_->invoke([&] {
        if (closing_) return;
        if (!remote_) {
            out = Error("there is no offer to answer");
            return;
        }
        sdp::Answer a;
        a.sessionId = randomU63();
        a.iceUfrag = ice_->localUfrag();
        a.icePwd = ice_->localPwd();
        a.fingerprint = dtlsContext_->fingerprint();
        // "active" when we start the DTLS handshake, "passive" when the offer takes the client
        // role.
        a.setup = plan_.dtlsClient ? "active" : "passive";
        for (std::size_t i = 0; i < remote_->media.size(); ++i) {
            // plan_.sections has one entry per offered section in the same order, so i indexes
            // both.
            const auto& planned = plan_.sections[i];
            sdp::AnswerMedia m;
            m.offered = &remote_->media[i];
            m.accepted = planned.accepted;
            m.codecs = planned.codecs;
            // Sections without a sender are inactive, including accepted ones.
            m.direction = planned.sender ? sdp::Direction::SendOnly : sdp::Direction::Inactive;
            if (planned.sender) {
                const auto& s = senders_[*planned.sender];
                m.sender = sdp::AnswerSender{s->SSRC(), cname_, s->streamId(), s->track()->ID()};
            }
            a.media.push_back(std::move(m));
        }
        answerText_ = sdp::write(a);
        answer_ = std::move(a);
        out = SessionDescription{SdpType::Answer, answerText_};
    });
    return out;
}

Status PeerConnection::SetLocalDescription(const SessionDescription& answer) {
    Status status = closedError();
    loop_->invoke([&] {
        if (closing_) return;
        // The text must match the last CreateAnswer output byte for byte.
        if (answer.type != SdpType::Answer || !answer_ || answer.sdp != answerText_) {
            status = Error("only the answer this connection made can be set");
            return;
        }
        if (localSet_) {
            status = Error("the local description is already set");
            return;
        }
        // Gathering opens a socket per local address.
        if (auto spare = haveSpareDescriptors(settings_->ice.spareDescriptors); !spare) {
            status = spare;
            return;
        }
        // Checks run before anything is built, but setRemote is not undone if DTLS creation below
        // fails.
        if (auto s = ice_->setRemote(plan_.remoteUfrag, plan_.remotePwd, plan_.remoteCandidates);
            !s) {
            status = s;
            return;
        }
        DtlsTransport::Callbacks callbacks;
        callbacks.send = [this](std::span<const std::uint8_t> d) { ice_->send(d); };
        callbacks.connected = [this](const SrtpKeys& keys) { onDtlsConnected(keys); };
        callbacks.failed = [this](const std::string& reason) { fail(reason); };
        callbacks.closedByPeer = [this] { fail("the peer closed the connection"); };
        auto dtls = DtlsTransport::Create(dtlsContext_, plan_.dtlsClient, plan_.remoteFingerprint,
                                          std::move(callbacks));
        if (!dtls) {
            status = dtls.error();
            return;
        }
        dtls_ = std::move(dtls.value());
        localSet_ = true;
        // One deadline covers ICE and DTLS together from this point; tick() enforces it.
        connectDeadline_ = settings_->now() + settings_->connectTimeout;
        tick_ = loop_->addTimer(settings_->tickPeriod, [this] { return tick(); });
        beginGathering();
        updateState();
        status = {};
    });
    return status;
}

// gatheringStarted_ lets completeGathering act; calls before this point are ignored. The deadline
// timer caps a slow STUN name lookup and always ends gathering when it fires.
void PeerConnection::beginGathering() {
    gatheringStarted_ = true;
    gatheringDeadline_ = loop_->addTimer(settings_->gatheringTimeout, [this] {
        gatheringDeadline_.reset();
        if (lookup_) {
            // The STUN server's name did not resolve in time: gather without it.
            lookup_.reset();
            gatherNow(std::nullopt);
        }
        completeGathering();
        return false;
    });
    if (!stun_ || isNumericAddress(stun_->first)) {
        // A numeric address needs no lookup; without a STUN server gathering uses host candidates
        // only.
        gatherNow(stun_ ? std::optional(stun_->first) : std::nullopt);
        return;
    }
    // The callback clears lookup_ so the deadline sees the lookup as finished; an unresolved name
    // is warned about and gathering goes ahead without STUN.
    lookup_ = AddressLookup::Start(stun_->first, [this](std::optional<std::string> address) {
        lookup_.reset();
        if (!address) warn("the STUN server " + stun_->first + " does not resolve");
        gatherNow(address);
    });
}

void PeerConnection::gatherNow(const std::optional<std::string>& stunAddress) {
    // A lookup answer may arrive once closing has begun; nothing is gathered then.
    if (closing_) return;
    if (stunAddress) ice_->setStunServer({*stunAddress, stun_->second});
    if (auto s = ice_->gather(); !s) {
        warn(s.error().text());
        // A failed gather ends gathering at once, so waiters are not held until the deadline.
        completeGathering();
    }
}

void PeerConnection::completeGathering() {
    // Reached from ICE's gatheringDone, the deadline and a failed gather; only the first call
    // after gathering began has any effect.
    if (gatheringComplete_ || !gatheringStarted_) return;
    gatheringComplete_ = true;
    gatheringDeadline_.reset();
    // A zero or negative iceTimeout sets no ICE deadline, leaving only connectDeadline_.
    if (settings_->iceTimeout.count() > 0) iceDeadline_ = settings_->now() + settings_->iceTimeout;
    auto waiters = std::move(gatheringWaiters_);
    // A moved-from vector is only valid but unspecified; clear makes it surely empty before the
    // waiters run.
    gatheringWaiters_.clear();
    for (auto& w : waiters) w();
}

void PeerConnection::OnGatheringComplete(std::function<void()> done) {
    // post rather than invoke, so done never runs inside the caller's own call and always on the
    // loop's thread; after gathering or closing it runs at once.
    loop_->post([this, done = std::move(done)]() mutable {
        if (gatheringComplete_ || closing_) {
            done();
        } else {
            gatheringWaiters_.push_back(std::move(done));
        }
    });
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
    std::optional<SessionDescription> out;
    loop_->invoke([&] {
        // After Close, teardown has reset ice_, so this returns nothing.
        if (!localSet_ || !answer_ || !ice_) return;
        sdp::Answer a = *answer_;
        a.candidates = ice_->localCandidates();
        // end-of-candidates is written only once gathering completed; the default address comes
        // from ICE's current default candidate.
        a.endOfCandidates = gatheringComplete_;
        if (auto d = ice_->defaultCandidate()) {
            a.defaultAddress = d->first;
            a.defaultPort = d->second;
        }
        out = SessionDescription{SdpType::Answer, sdp::write(a)};
    });
    return out;
}

void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) {
    loop_->invoke([&] { onState_ = std::move(handler); });
}

void PeerConnection::onIceState(IceState state) {
    if (closing_) return;
    iceState_ = state;
    // Only the first Connected attaches media and starts DTLS; later reconnections restart
    // neither.
    if (state == IceState::Connected && !iceConnectedOnce_) {
        iceConnectedOnce_ = true;
        media_->attachIce(ice_.get());
        if (dtls_) {
            dtls_->start();
            scheduleDtlsTimer();
        }
    }
    if (state == IceState::Failed) {
        fail("ICE failed");
        // fail() updates the state itself.
        return;
    }
    updateState();
}

void PeerConnection::onDatagram(std::span<const std::uint8_t> datagram) {
    // After failure every datagram, DTLS included, is dropped.
    if (closing_ || failed_) return;
    switch (classify(datagram)) {
        case PacketClass::Dtls:
            if (dtls_) {
                dtls_->receive(datagram);
                scheduleDtlsTimer();
            }
            break;
        case PacketClass::Rtcp: onRtcp(datagram); break;
        default: break;  // RTP from a peer we only send to; STUN never reaches here
    }
}

void PeerConnection::onRtcp(std::span<const std::uint8_t> datagram) {
    // Before the DTLS keys exist there is no inbound session and RTCP is dropped; the copy is
    // needed because unprotection works in place.
    if (!srtpIn_) return;
    std::vector<std::uint8_t> packet(datagram.begin(), datagram.end());
    if (!srtpIn_->unprotectRtcp(packet)) return;
    auto packets = sorvane::rtcp::Unmarshal(packet);
    if (!packets) return;
    std::vector<RtpSender*> concerned;
    // Each packet naming a sender's SSRC triggers its NACK retransmits; the whole compound is
    // delivered once per sender at the end. Example: an RR and a NACK both naming sender A make A
    // retransmit once, then receive the compound once.
    for (const auto& p : *packets) {
        auto ssrcs = rtp::rtcp::mediaSsrcs(p);
        for (const auto& s : senders_) {
            if (std::find(ssrcs.begin(), ssrcs.end(), s->SSRC()) == ssrcs.end()) continue;
            if (auto lost = rtp::rtcp::nackedSequences(p); !lost.empty()) s->retransmit(lost);
            if (std::find(concerned.begin(), concerned.end(), s.get()) == concerned.end()) {
                concerned.push_back(s.get());
            }
        }
    }
    for (auto* s : concerned) s->deliverRtcp(packet);
}

void PeerConnection::onDtlsConnected(const SrtpKeys& keys) {
    // The handshake is over, so its retransmission timer is dropped.
    dtlsTimer_.reset();
    auto out = SrtpSession::Create(keys.local, SrtpSession::Direction::Outbound);
    auto in = SrtpSession::Create(keys.remote, SrtpSession::Direction::Inbound);
    if (!out || !in) {
        // When both sessions fail, the outbound error is the one reported.
        fail(!out ? out.error().text() : in.error().text());
        return;
    }
    srtpIn_ = std::move(in.value());
    media_->attachSrtp(std::move(out.value()));
    dtlsConnected_ = true;
    updateState();
    // Tracks are bound only once outbound media can be protected.
    startBinding();
}

void PeerConnection::fail(const std::string& reason) {
    // Only the first reason counts; ICE and DTLS objects remain until teardown, but media stops
    // being sent.
    if (failed_ || closing_) return;
    warn("peer connection failed: " + reason);
    failed_ = true;
    dtlsTimer_.reset();
    media_->detach();
    updateState();
}

void PeerConnection::scheduleDtlsTimer() {
    dtlsTimer_.reset();
    if (!dtls_ || failed_) return;
    auto due = dtls_->timeout();
    if (!due) return;
    // A due time of zero still waits 1 ms; each firing handles the timeout and arms the next one,
    // as the timer is one-shot.
    dtlsTimer_ = loop_->addTimer(std::max(*due, std::chrono::milliseconds(1)), [this] {
        dtls_->handleTimeout();
        scheduleDtlsTimer();
        return false;
    });
}

bool PeerConnection::tick() {
    if (closing_) return false;
    const auto now = settings_->now();
    // The ICE deadline exists only after gathering ended, so ICE is not judged late while still
    // gathering.
    const bool iceLate = !iceConnectedOnce_ && iceDeadline_ && now >= *iceDeadline_;
    if (!failed_ && !dtlsConnected_ && (now >= connectDeadline_ || iceLate)) {
        // Example: a 10 s connectTimeout with ICE connected at 3 s and no DTLS by 10 s gives the
        // DTLS message.
        fail(iceConnectedOnce_ ? "the DTLS handshake did not finish in time"
                               : "ICE did not connect in time");
        // Once failed, tick keeps running but does nothing further.
        return true;
    }
    if (dtlsConnected_ && !failed_) {
        // Sender reports take wall-clock time for their NTP field; deadlines use settings_->now().
        auto now = std::chrono::system_clock::now();
        for (const auto& s : senders_) {
            if (auto report = s->senderReport(now)) media_->sendRtcp(std::move(*report));
        }
    }
    return true;
}

void PeerConnection::startBinding() {
    // At most one binder thread ever starts for a connection.
    if (closing_ || binder_.joinable()) return;
    std::vector<std::shared_ptr<RtpSender>> toBind;
    for (const auto& section : plan_.sections) {
        // Only senders planned onto a section bind; shared pointers are copied so the thread never
        // reads senders_.
        if (section.sender) toBind.push_back(senders_[*section.sender]);
    }
    // A bind waits for the track's first frame and builds an encoder: never on the loop. Close
    // ends that wait through the thread's stop token.
    binder_ = std::jthread([this, toBind = std::move(toBind)](std::stop_token stop) {
        for (const auto& sender : toBind) {
            if (stop.stop_requested()) break;
            auto chosen = sender->track()->Bind(*sender, stop);
            if (!chosen) {
                // A failure caused by Close's stop request is not warned about.
                if (!stop.stop_requested()) {
                    warn("track " + sender->track()->ID() +
                         " did not bind: " + chosen.error().text());
                }
                continue;
            }
            // Only successful binds are recorded, so Close unbinds just those.
            bound_.push_back(sender);
        }
    });
}

void PeerConnection::updateState() {
    // Priority is closing, then failure, then missing local description. Disconnected means DTLS
    // connected once but ICE is not connected now.
    PeerConnectionState next = PeerConnectionState::New;
    if (closing_) {
        next = PeerConnectionState::Closed;
    } else if (failed_) {
        next = PeerConnectionState::Failed;
    } else if (!localSet_) {
        next = PeerConnectionState::New;
    } else if (dtlsConnected_ && iceState_ == IceState::Connected) {
        next = PeerConnectionState::Connected;
    } else if (dtlsConnected_) {
        next = PeerConnectionState::Disconnected;
    } else {
        next = PeerConnectionState::Connecting;
    }
    // The handler runs only on a real change, after the atomic copy is updated.
    if (next == state_) return;
    state_ = next;
    publicState_ = next;
    if (onState_) {
        // The copy keeps the running function alive if the handler replaces onState_.
        auto handler = onState_;
        handler(next);
    }
}

void PeerConnection::teardown() {
    // Timers go first so none fires into transports being destroyed; ice_ goes last because DTLS
    // sends through it.
    tick_.reset();
    dtlsTimer_.reset();
    gatheringDeadline_.reset();
    lookup_.reset();
    media_->detach();
    if (dtls_) dtls_->close();  // close_notify, so the peer need not wait for its time-out
    dtls_.reset();
    srtpIn_.reset();
    ice_.reset();
}

Status PeerConnection::Close() {
    // exchange returns the previous value, so only the first caller from any thread proceeds;
    // later calls return success at once.
    if (closed_.exchange(true)) return {};
    std::jthread binder;
    loop_->invoke([&] {
        // closing_ makes every later callback and public call on the loop return early.
        binder = std::move(binder_);
        // A caller waiting for gathering is let go at once.
        closing_ = true;
        auto waiters = std::move(gatheringWaiters_);
        gatheringWaiters_.clear();
        for (auto& w : waiters) w();
    });
    // Tracks stop writing before the transport goes, so that no write meets a missing sender. A
    // bind still waiting for its track's first frame gives up at once.
    binder.request_stop();
    // The join happens outside the loop's work, so the loop keeps running while a bind finishes.
    if (binder.joinable()) binder.join();
    for (const auto& sender : bound_) (void)sender->track()->Unbind(*sender);
    for (const auto& sender : senders_) sender->close();
    // Teardown and the final Closed state happen only after every track has stopped writing.
    loop_->invoke([&] {
        teardown();
        updateState();
    });
    return {};
}

void PeerConnection::warn(const std::string& text) const {
    if (settings_->warn) settings_->warn(text);
}

}  // namespace webrtc
