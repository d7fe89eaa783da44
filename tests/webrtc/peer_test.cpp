// The stack against real peers (aiortc and headless Chromium) inside a private network namespace;
// the whole binary runs inside one (tests/support/netns/run.sh).

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait/manual_clock.h"
#include "tests/support/wait/poll_until.h"
#include "tests/support/webrtc_peers/peer_process.h"
#include "tests/webrtc/peer_harness.h"
#include "tests/webrtc/test_tracks.h"
#include "webrtc/api.h"
#include "webrtc/peer_connection.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::answerOffer;
using testing::closePeer;
using testing::connect;
using testing::expectDecoding;
using testing::lastMessage;
using testing::makeApi;
using testing::TestTrack;
using trevanik::testing::kPollLimit;
using trevanik::testing::ManualClock;
using trevanik::testing::PeerKind;
using trevanik::testing::PeerOptions;
using trevanik::testing::PeerProcess;
using trevanik::testing::pollUntil;

struct Tracks {
    std::shared_ptr<TestTrack> video = std::make_shared<TestTrack>(MediaKind::Video);
    std::shared_ptr<TestTrack> audio = std::make_shared<TestTrack>(MediaKind::Audio);
    std::vector<sorvane::LocalTrackPtr> both() const { return {video, audio}; }
};

TEST(PeerTest, AiortcDecodesVideoAndAudioAndGetsKeyFrameOnPli) {
    Tracks tracks;
    auto api = makeApi();
    PeerProcess peer({PeerKind::Aiortc});
    auto pc = connect(*api, peer, tracks.both());
    ASSERT_TRUE(pc);
    auto stats = expectDecoding(peer);
    ASSERT_TRUE(stats);
    EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Connected);

    int keyFrames = (*stats)["video"]["keyFrames"];
    peer.send({{"type", "pli"}});
    EXPECT_TRUE(peer.statsUntil(
        [&](const json& s) { return s["video"]["keyFrames"].get<int>() > keyFrames; }, 5s));
    EXPECT_GE(tracks.video->keyFramesForced(), 1);

    // Closing unbinds before the transport goes: the writers saw no error, the RTCP readers
    // were told the sender is gone.
    EXPECT_TRUE(pc->Close().ok());
    EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Closed);
    EXPECT_EQ(tracks.video->bindings(), 0);
    EXPECT_EQ(tracks.audio->bindings(), 0);
    EXPECT_EQ(tracks.video->writeErrors(), 0);
    // The reader learns of the end on its own thread, soon after the unbind.
    EXPECT_TRUE(pollUntil([&] { return tracks.video->rtcpEnds() > 0; }, kPollLimit,
                          "the RTCP reader's end"));
    EXPECT_EQ(tracks.video->rtcpEnds(), 1);
    closePeer(peer);
}

TEST(PeerTest, ChromiumAndAiortcTogetherOnTheSameTracks) {
    Tracks tracks;
    auto api = makeApi();
    PeerProcess chromium({PeerKind::Chromium});
    PeerProcess aiortc({PeerKind::Aiortc});
    auto pcChromium = connect(*api, chromium, tracks.both());
    auto pcAiortc = connect(*api, aiortc, tracks.both());
    ASSERT_TRUE(pcChromium && pcAiortc);
    expectDecoding(chromium);
    expectDecoding(aiortc);
    EXPECT_EQ(tracks.video->bindings() + tracks.audio->bindings(), 4);
    // Our sender reports reach the browser and read as what was sent.
    EXPECT_TRUE(chromium.statsUntil(
        [](const json& s) {
            return s.contains("videoReported") && s["videoReported"]["packetsSent"].get<int>() > 0;
        },
        5s))
        << lastMessage(chromium);

    // One peer leaving ends nothing for the other.
    EXPECT_TRUE(pcChromium->Close().ok());
    closePeer(chromium);
    auto before = aiortc.next("stats", 2s);
    ASSERT_TRUE(before);
    int frames = (*before)["video"]["frames"];
    EXPECT_TRUE(aiortc.statsUntil(
        [&](const json& s) { return s["video"]["frames"].get<int>() > frames + 15; }, 5s));
    EXPECT_TRUE(pcAiortc->Close().ok());
    closePeer(aiortc);
}

TEST(PeerTest, OtherPayloadTypesStillPlay) {
    for (auto kind : {PeerKind::Aiortc, PeerKind::Chromium}) {
        Tracks tracks;
        auto api = makeApi();
        PeerProcess peer({kind, "", "VP8=120,opus=109"});
        auto pc = connect(*api, peer, tracks.both());
        ASSERT_TRUE(pc);
        expectDecoding(peer);
        EXPECT_TRUE(pc->Close().ok());
        closePeer(peer);
    }
}

TEST(PeerTest, PeerGoneWithoutAWordNeverFailsTheWritersOfOthers) {
    Tracks tracks;
    auto api = makeApi();
    auto leaving = std::make_unique<PeerProcess>(PeerOptions{PeerKind::Aiortc});
    PeerProcess staying({PeerKind::Aiortc});
    auto pcLeaving = connect(*api, *leaving, tracks.both());
    auto pcStaying = connect(*api, staying, tracks.both());
    ASSERT_TRUE(pcLeaving && pcStaying);
    expectDecoding(*leaving);
    expectDecoding(staying);

    // The process is killed: its socket is gone, sends to it meet "port unreachable".
    leaving.reset();
    auto before = staying.next("stats", 2s);
    ASSERT_TRUE(before);
    int frames = (*before)["video"]["frames"];
    EXPECT_TRUE(staying.statsUntil(
        [&](const json& s) { return s["video"]["frames"].get<int>() > frames + 30; }, 5s));
    EXPECT_EQ(tracks.video->writeErrors(), 0);
    EXPECT_EQ(tracks.audio->writeErrors(), 0);
    EXPECT_EQ(tracks.video->bindings(), 2);
    EXPECT_TRUE(pcLeaving->Close().ok());
    EXPECT_TRUE(pcStaying->Close().ok());
    closePeer(staying);
}

TEST(PeerTest, CertificateNotMatchingTheOfferIsRefusedAndNothingIsSent) {
    Tracks tracks;
    auto api = makeApi();
    PeerOptions options{PeerKind::Aiortc};
    options.wrongFingerprint = true;
    PeerProcess peer(options);
    auto pc = connect(*api, peer, tracks.both());
    ASSERT_TRUE(pc);
    std::promise<void> failed;
    pc->OnConnectionStateChange([&, once = false](PeerConnectionState s) mutable {
        if (s == PeerConnectionState::Failed && !once) {
            once = true;
            failed.set_value();
        }
    });
    EXPECT_EQ(failed.get_future().wait_for(15s), std::future_status::ready);
    // No track was ever bound, so not one packet went out.
    EXPECT_EQ(tracks.video->bindings(), 0);
    EXPECT_EQ(tracks.audio->bindings(), 0);
    EXPECT_TRUE(pc->Close().ok());
    peer.send({{"type", "close"}});
    peer.finish(15s);
    for (const auto& m : peer.messages()) {
        if (m["type"] == "stats") {
            EXPECT_EQ(m["video"]["frames"], 0);
        }
    }
}

// The connect deadline is measured on the stack's clock, which only the test moves.
TEST(PeerTest, ConnectionThatNeverConnectsFailsByItself) {
    ManualClock clock;
    Settings settings;
    settings.connectTimeout = 1s;
    settings.tickPeriod = 100ms;
    settings.now = clock.function();
    auto api = makeApi(settings);
    Tracks tracks;
    // An offer from a peer that is never started: nobody answers the checks.
    PeerProcess silent({PeerKind::Aiortc});
    auto offer = silent.next("offer", trevanik::testing::kPeerOfferLimit);
    ASSERT_TRUE(offer);
    silent.finish(1ms);
    auto answered = answerOffer(*api, (*offer)["sdp"], tracks.both());
    ASSERT_TRUE(answered.pc);
    std::vector<PeerConnectionState> seen;
    std::promise<void> failed;
    answered.pc->OnConnectionStateChange([&](PeerConnectionState s) {
        seen.push_back(s);
        if (s == PeerConnectionState::Failed) failed.set_value();
    });
    // The deadline is set, then two ticks look at it before it has passed.
    ASSERT_TRUE(pollUntil([&] { return clock.reads() >= 3; }, kPollLimit, "two ticks"));
    EXPECT_EQ(answered.pc->ConnectionState(), PeerConnectionState::Connecting);
    clock.advance(1s);
    EXPECT_EQ(failed.get_future().wait_for(kPollLimit), std::future_status::ready);
    EXPECT_EQ(answered.pc->ConnectionState(), PeerConnectionState::Failed);
    EXPECT_TRUE(answered.pc->Close().ok());
    EXPECT_EQ(seen.back(), PeerConnectionState::Closed);
}

TEST(PeerTest, ClosingReleasesAWaitForGathering) {
    Settings settings;
    settings.gatheringTimeout = 30s;
    auto api = makeApi(settings);
    PeerProcess peer({PeerKind::Aiortc});
    auto offer = peer.next("offer", trevanik::testing::kPeerOfferLimit);
    ASSERT_TRUE(offer);
    // A STUN server that never answers keeps gathering going for long.
    auto pc = api->NewPeerConnection({{{{"stun:10.200.0.77:3478"}}}}).value();
    ASSERT_TRUE(pc->SetRemoteDescription({SdpType::Offer, (*offer)["sdp"]}).ok());
    ASSERT_TRUE(pc->SetLocalDescription(pc->CreateAnswer().value()).ok());
    std::promise<void> released;
    pc->OnGatheringComplete([&] { released.set_value(); });
    EXPECT_EQ(released.get_future().wait_for(200ms), std::future_status::timeout);
    auto start = std::chrono::steady_clock::now();
    std::promise<void> releasedByClose;
    pc->OnGatheringComplete([&] { releasedByClose.set_value(); });
    EXPECT_TRUE(pc->Close().ok());
    EXPECT_EQ(releasedByClose.get_future().wait_for(1s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(PeerTest, StunServers) {
    // The server answers with an address of its own choosing, so that the server-reflexive
    // candidate is told apart from the host ones.
    auto stun = PeerProcess::StunServer("10.200.0.2", 3478, "203.0.113.7");
    ASSERT_TRUE(stun->next("listening", 10s));
    PeerProcess peer({PeerKind::Aiortc});
    auto offer = peer.next("offer", trevanik::testing::kPeerOfferLimit);
    ASSERT_TRUE(offer);
    struct Case {
        const char* name;
        std::string url;
        bool reflexive;
    };
    const std::vector<Case> cases = {
        {"answering server", "stun:10.200.0.2:3478", true},
        {"silent server", "stun:10.200.0.77:3478", false},
        {"name that does not resolve", "stun:stun.invalid:3478", false},
    };
    auto api = makeApi();
    for (const auto& c : cases) {
        auto answered = answerOffer(*api, (*offer)["sdp"], {}, {{{{c.url}}}});
        ASSERT_TRUE(answered.pc) << c.name;
        bool reflexive = answered.sdp.find(" 203.0.113.7 ") != std::string::npos &&
                         answered.sdp.find("typ srflx") != std::string::npos;
        EXPECT_EQ(reflexive, c.reflexive) << c.name << "\n" << answered.sdp;
        EXPECT_NE(answered.sdp.find("typ host"), std::string::npos) << c.name;
        // An unreachable server costs the answer two seconds at the most.
        EXPECT_LT(answered.gathering, 2500ms) << c.name;
        EXPECT_TRUE(answered.pc->Close().ok());
    }
    EXPECT_TRUE(stun->next("request", 1s));
}

}  // namespace
}  // namespace webrtc
