// One peer connection that sends local tracks to a remote peer which made the offer: SDP answer,
// ICE (libnice), DTLS-SRTP and the binding of each track to its sender.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "sorvane/local_track.h"
#include "webrtc/api.h"
#include "webrtc/main_loop.h"
#include "webrtc/negotiation.h"

namespace webrtc {

class AddressLookup;
class DtlsTransport;
class IceTransport;
class MediaTransport;
class RtpSender;
class SrtpSession;
struct SrtpKeys;
enum class IceState;

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view toString(PeerConnectionState state);

enum class SdpType { Offer, Answer };

struct SessionDescription {
    SdpType type = SdpType::Offer;
    std::string sdp;
};

// Every member may be called from any thread; Close() should not be called on the stack's own
// thread (the one that runs the state callback), since it waits for the track writers to stop.
class PeerConnection {
  public:
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Before the remote description: the track is sent on the first section of its kind that
    // the offer lets us send on.
    trevanik::Result<std::shared_ptr<sorvane::TrackLocalContext>> AddTrack(
        sorvane::LocalTrackPtr track);
    // The peer's offer.
    trevanik::Status SetRemoteDescription(const SessionDescription& offer);
    trevanik::Result<SessionDescription> CreateAnswer();
    // Takes the answer CreateAnswer() made and starts gathering and connecting. Fails with the
    // status EMFILE while too few descriptors are free (IceSettings::spareDescriptors).
    trevanik::Status SetLocalDescription(const SessionDescription& answer);
    // done runs once on the stack's thread when gathering has ended (at once when it has
    // already), or when the connection is closed first.
    void OnGatheringComplete(std::function<void()> done);
    // The answer with every candidate gathered so far; none before SetLocalDescription.
    std::optional<SessionDescription> LocalDescription() const;

    // Runs on the stack's thread at every change of ConnectionState().
    void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler);
    PeerConnectionState ConnectionState() const { return publicState_.load(); }

    // Unbinds the tracks, then ends the transport. A second call does nothing.
    trevanik::Status Close();

  private:
    friend class API;
    PeerConnection(std::shared_ptr<MainLoop> loop, std::shared_ptr<const Settings> settings,
                   std::shared_ptr<const DtlsContext> dtls,
                   std::optional<std::pair<std::string, int>> stun);
    trevanik::Status init();

    // All below run on the loop's thread.
    void beginGathering();
    void gatherNow(const std::optional<std::string>& stunAddress);
    void completeGathering();
    void onIceState(IceState state);
    void onDatagram(std::span<const std::uint8_t> datagram);
    void onRtcp(std::span<const std::uint8_t> datagram);
    void onDtlsConnected(const SrtpKeys& keys);
    void fail(const std::string& reason);
    void scheduleDtlsTimer();
    bool tick();
    void startBinding();
    void teardown();
    void updateState();
    void warn(const std::string& text) const;

    const std::shared_ptr<MainLoop> loop_;
    const std::shared_ptr<const Settings> settings_;
    const std::shared_ptr<const DtlsContext> dtlsContext_;
    const std::optional<std::pair<std::string, int>> stun_;
    const std::shared_ptr<MediaTransport> media_;
    const std::string cname_;

    std::vector<std::shared_ptr<RtpSender>> senders_;
    std::optional<sdp::SessionDescription> remote_;
    Plan plan_;
    std::optional<sdp::Answer> answer_;
    std::string answerText_;
    bool localSet_ = false;
    std::unique_ptr<IceTransport> ice_;
    IceState iceState_{};
    bool iceConnectedOnce_ = false;
    std::unique_ptr<DtlsTransport> dtls_;
    std::unique_ptr<SrtpSession> srtpIn_;
    bool dtlsConnected_ = false;
    bool failed_ = false;
    bool closing_ = false;
    bool gatheringStarted_ = false;
    bool gatheringComplete_ = false;
    std::vector<std::function<void()>> gatheringWaiters_;
    std::unique_ptr<AddressLookup> lookup_;
    Timer tick_;
    Timer dtlsTimer_;
    Timer gatheringDeadline_;
    std::chrono::steady_clock::time_point connectDeadline_;
    std::optional<std::chrono::steady_clock::time_point> iceDeadline_;  // once gathering ended
    PeerConnectionState state_ = PeerConnectionState::New;
    std::function<void(PeerConnectionState)> onState_;
    std::jthread binder_;
    std::vector<std::shared_ptr<RtpSender>> bound_;  // written by the binder, read after its join

    std::atomic<PeerConnectionState> publicState_{PeerConnectionState::New};
    std::atomic<bool> closed_{false};
};

}  // namespace webrtc
