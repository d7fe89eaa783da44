// The stack against real peers (aiortc and headless Chromium) inside a private network namespace.
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/webrtc_peers/peer_process.h"
#include "tests/webrtc/test_tracks.h"
#include "webrtc/api.h"
#include "webrtc/peer_connection.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using testing::TestTrack;
using trevanik::testing::PeerKind;
using trevanik::testing::PeerOptions;
using trevanik::testing::PeerProcess;

std::shared_ptr<API> makeApi(Settings settings = {}) {
    settings.warn = [](const std::string& t) { fprintf(stderr, "webrtc: %s\n", t.c_str()); };
    auto api = API::New(std::move(settings));
    EXPECT_TRUE(api.ok()) << (api.ok() ? "" : api.error().text());
    return api.value();
}

// Answers the peer's offer through the pipes; returns the connection or fails the test.
std::shared_ptr<PeerConnection> answer(API& api, PeerProcess& peer,
                                       const std::vector<std::shared_ptr<TrackLocal>>& tracks) {
    auto offer = peer.next("offer", 30s);
    if (!offer) {
        ADD_FAILURE() << peer.name() << " made no offer";
        return nullptr;
    }
    auto pc = api.NewPeerConnection({}).value();
    for (const auto& t : tracks) EXPECT_TRUE(pc->AddTrack(t).ok());
    auto set = pc->SetRemoteDescription({SdpType::Offer, (*offer)["sdp"].get<std::string>()});
    EXPECT_TRUE(set.ok()) << (set.ok() ? "" : set.error().text());
    auto created = pc->CreateAnswer();
    EXPECT_TRUE(created.ok());
    std::promise<void> gathered;
    pc->OnGatheringComplete([&] { gathered.set_value(); });
    EXPECT_TRUE(pc->SetLocalDescription(created.value()).ok());
    EXPECT_EQ(gathered.get_future().wait_for(5s), std::future_status::ready);
    auto local = pc->LocalDescription();
    EXPECT_TRUE(local.has_value());
    peer.send({{"type", "answer"}, {"sdp", local->sdp}});
    return pc;
}

bool decodesBoth(const nlohmann::json& s, int width, int height) {
    return s["video"]["frames"].get<int>() >= 10 && s["video"]["width"] == width &&
           s["video"]["height"] == height && s["audio"]["energy"].get<double>() > 0;
}

TEST(PeerTest, AiortcDecodesVideoAndAudioAndGetsKeyFrameOnPli) {
    auto api = makeApi();
    auto video = std::make_shared<TestTrack>(MediaKind::Video);
    auto audio = std::make_shared<TestTrack>(MediaKind::Audio);
    PeerProcess peer({PeerKind::Aiortc});
    auto pc = answer(*api, peer, {video, audio});
    ASSERT_TRUE(pc);
    auto stats = peer.statsUntil([](const auto& s) { return decodesBoth(s, 320, 240); }, 20s);
    ASSERT_TRUE(stats) << "last: "
                       << (peer.messages().empty() ? "" : peer.messages().back().dump());
    EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Connected);

    int keyFrames = (*stats)["video"]["keyFrames"];
    peer.send({{"type", "pli"}});
    EXPECT_TRUE(peer.statsUntil(
        [&](const auto& s) { return s["video"]["keyFrames"].template get<int>() > keyFrames; },
        5s));
    EXPECT_GE(video->keyFramesForced(), 1);

    EXPECT_TRUE(pc->Close().ok());
    EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Closed);
    EXPECT_EQ(video->bindings(), 0);
    EXPECT_EQ(video->rtcpEnds(), kEndOfStream);
    peer.send({{"type", "close"}});
    EXPECT_EQ(peer.finish(10s), 0);
}

TEST(PeerTest, ChromiumDecodesVideoAndAudio) {
    auto api = makeApi();
    auto video = std::make_shared<TestTrack>(MediaKind::Video);
    auto audio = std::make_shared<TestTrack>(MediaKind::Audio);
    PeerProcess peer({PeerKind::Chromium});
    auto pc = answer(*api, peer, {video, audio});
    ASSERT_TRUE(pc);
    auto stats = peer.statsUntil([](const auto& s) { return decodesBoth(s, 320, 240); }, 20s);
    ASSERT_TRUE(stats) << "last: "
                       << (peer.messages().empty() ? "" : peer.messages().back().dump());
    EXPECT_TRUE(pc->Close().ok());
    peer.send({{"type", "close"}});
    EXPECT_EQ(peer.finish(10s), 0);
}

}  // namespace
}  // namespace webrtc
