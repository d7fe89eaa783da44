// The capture layer's own tracks (synthetic camera and microphone, VP8 and Opus encoders) bound
// through the stack to real peers: what the live preview sends.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sorvane/codec_selector.h"
#include "sorvane/devices.h"
#include "sorvane/pkg/codec/opus/opus.h"
#include "sorvane/pkg/codec/vpx/vpx.h"
#include "sorvane/pkg/driver/camera/camera.h"
#include "sorvane/pkg/driver/microphone/microphone.h"
#include "tests/support/synthetic_devices/synthetic_devices.h"
#include "tests/support/wait/poll_until.h"
#include "tests/support/webrtc_peers/peer_process.h"
#include "tests/webrtc/peer_harness.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using trevanik::testing::PeerKind;
using trevanik::testing::PeerProcess;

// The fixture gives each test a 640x480 VP8 video track and an Opus audio track opened from
// synthetic devices. Derived fixtures change cameraBehaviour_ before calling this SetUp.
class CapturePeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every synthetic device healthy, whichever the selection picks.
        devices_.control(
            "Synthetic Camera: " + cameraBehaviour_ +
            "\nSynthetic Camera (stall): healthy\nSynthetic Camera (silent): healthy\n"
            "Synthetic Camera (fail-open): healthy\nSynthetic Camera (fail-record): healthy\n"
            "Synthetic Microphone (stall): healthy\nSynthetic Microphone (silent): healthy\n"
            "Synthetic Microphone (fail-record): healthy\n");
        sorvane::driver::camera::Initialize(manager_);
        sorvane::driver::microphone::Initialize(manager_, "unix:/nonexistent/pulse");
        auto vp8 = sorvane::codec::vpx::NewVP8Params();
        ASSERT_TRUE(vp8) << vp8.error().text();
        vp8->BitRate = 1'000'000;
        auto opus = std::make_shared<sorvane::codec::opus::Params>();
        opus->Latency = sorvane::codec::opus::Latency20ms;
        // The selector offers only VP8 at 1 Mbit/s and Opus at 20 ms latency, so those are what
        // the peers receive.
        auto selector = sorvane::NewCodecSelector(
            {sorvane::WithVideoEncoders({std::make_shared<sorvane::codec::vpx::VP8Params>(*vp8)}),
             sorvane::WithAudioEncoders({opus})});
        // The video is constrained to 640x480, the size that expectDecoding checks in the tests.
        // Audio takes any settings.
        auto stream = sorvane::GetUserMedia(
            [](sorvane::MediaTrackConstraints& c) {
                c.Width = sorvane::prop::Int(640);
                c.Height = sorvane::prop::Int(480);
            },
            [](sorvane::MediaTrackConstraints&) {}, selector, manager_);
        ASSERT_TRUE(stream) << stream.error().text();
        // at(0) throws when the stream lacks a track of that kind, which fails SetUp instead of
        // reading past the end.
        video_ = (*stream)->GetVideoTracks().at(0);
        audio_ = (*stream)->GetAudioTracks().at(0);
    }
    void TearDown() override {
        // Either track is null when SetUp stopped at a failed assertion. The result of Close is
        // ignored.
        for (const auto& t : {video_, audio_}) {
            if (t) (void)t->Close();
        }
    }

    // This goes into the device control text, and only for the plain Synthetic Camera.
    std::string cameraBehaviour_ = "healthy";  // of the camera the tracks open
    trevanik::testing::SyntheticDevices devices_;
    sorvane::driver::Manager manager_;
    sorvane::TrackPtr video_;
    sorvane::TrackPtr audio_;
};

// Two peers of different kinds are bound to the same two tracks at once.
TEST_F(CapturePeerTest, BothPeersDecodeAndAKeyFrameFollowsAPli) {
    auto api = testing::makeApi();
    PeerProcess chromium({PeerKind::Chromium});
    PeerProcess aiortc({PeerKind::Aiortc});
    auto pcChromium = testing::connect(*api, chromium, {video_, audio_});
    auto pcAiortc = testing::connect(*api, aiortc, {video_, audio_});
    ASSERT_TRUE(pcChromium && pcAiortc);
    testing::expectDecoding(chromium, 640, 480);
    auto stats = testing::expectDecoding(aiortc, 640, 480);
    ASSERT_TRUE(stats);

    // The key frame count once decoding is under way. The PLI must raise it within 5 s.
    int keyFrames = (*stats)["video"]["keyFrames"];
    // The pli command has aiortc request a key frame. A later stats message with a higher
    // keyFrames count shows that one came.
    aiortc.send({{"type", "pli"}});
    EXPECT_TRUE(aiortc.statsUntil(
        [&](const json& s) { return s["video"]["keyFrames"].get<int>() > keyFrames; }, 5s));

    // Our connections are closed before each peer is told to close and its exit code is checked.
    EXPECT_TRUE(pcChromium->Close().ok());
    EXPECT_TRUE(pcAiortc->Close().ok());
    testing::closePeer(chromium);
    testing::closePeer(aiortc);
}

TEST_F(CapturePeerTest, OtherPayloadTypesPlay) {
    auto api = testing::makeApi();
    // The fields are kind, an empty whepUrl (so signalling goes over the pipes), and offerEdit.
    // offerEdit renumbers VP8 to 120 and Opus to 109 in the offer, and decoding must still work.
    PeerProcess peer({PeerKind::Chromium, "", "VP8=120,opus=109"});
    auto pc = testing::connect(*api, peer, {video_, audio_});
    ASSERT_TRUE(pc);
    testing::expectDecoding(peer, 640, 480);
    EXPECT_TRUE(pc->Close().ok());
    testing::closePeer(peer);
}

// A camera that opens but never delivers: a bound peer's bind waits for the first frame, and
// closing the connection ends that wait at once.
class SilentCameraPeerTest : public CapturePeerTest {
  protected:
    void SetUp() override {
        // This is set before the base SetUp, which writes it into the device control.
        cameraBehaviour_ = "silent";
        CapturePeerTest::SetUp();
    }
};

TEST_F(SilentCameraPeerTest, CloseEndsABindStillWaitingForTheFirstFrame) {
    auto api = testing::makeApi();
    PeerProcess peer({PeerKind::Aiortc});
    auto pc = testing::connect(*api, peer, {video_, audio_});
    ASSERT_TRUE(pc);
    // The binds start as the connection comes up.
    ASSERT_TRUE(trevanik::testing::pollUntil(
        [&] { return pc->ConnectionState() == PeerConnectionState::Connected; }, 30s,
        "the connection"));
    // Close runs on another thread so that a hang shows as a timed-out wait instead of a test that
    // never returns.
    auto closed = std::async(std::launch::async, [&] { return pc->Close(); });
    const bool ended = closed.wait_for(trevanik::testing::kPollLimit) == std::future_status::ready;
    // Otherwise the destructor of the std::async future would block on the hung Close. Closing the
    // track releases the bind so the assertion can report.
    if (!ended) (void)video_->Close();  // ends the wait, so that the test can
    ASSERT_TRUE(ended);
    EXPECT_TRUE(closed.get().ok());
    testing::closePeer(peer);
}

}  // namespace
}  // namespace webrtc
