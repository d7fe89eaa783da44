// The manager over the synthetic capture drivers and the real VP8 and Opus encoders: what a peer
// binding the offered tracks receives.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/eventbus/eventbus.h"
#include "backend/mediasource/mediasource.h"
#include "sorvane/pkg/driver/camera/camera.h"
#include "sorvane/pkg/driver/microphone/microphone.h"
#include "sorvane/pkg/rtp/packetizer.h"
#include "tests/mediasource/support.h"
#include "tests/support/fake_capture/fake_binding.h"
#include "tests/support/log_capture/log_capture.h"

namespace trevanik::mediasource::testing {
namespace {

namespace ev = eventbus;

// The manager runs with synthetic camera and microphone drivers, and a fake peer binds the tracks
// it offers; the test checks the peer receives real VP8 and Opus RTP.
TEST(SyntheticDevices, PeersReceiveVP8AndOpusFromTheOfferedTracks) {
    ::setenv("TREVANIK_SYNTHETIC_DEVICES", "1", 1);
    sorvane::driver::Manager registry;
    sorvane::driver::camera::Initialize(registry);
    sorvane::driver::microphone::Initialize(registry);

    trevanik::testing::LogCapture log;
    auto bus = ev::EventBus::New([](Stream, std::string_view) {});
    // Guards the ready and stopped lists: the subscribers push into them while the test thread
    // reads them in pollUntil.
    std::mutex mu;
    std::vector<ev::MediaSourceReady> ready;
    std::vector<std::string> stopped;
    auto u1 = ev::Subscribe<ev::MediaSourceReady>(*bus, "Test", [&](const ev::MediaSourceReady& e) {
        std::lock_guard lock(mu);
        ready.push_back(e);
    });
    auto u2 =
        ev::Subscribe<ev::MediaSourceStopped>(*bus, "Test", [&](const ev::MediaSourceStopped& e) {
            std::lock_guard lock(mu);
            stopped.push_back(e.Reason);
        });
    config::Config config;
    config.MediaSource.VideoDeviceIdentifier = "Synthetic Camera";
    config.MediaSource.AudioDeviceIdentifier = "Synthetic Microphone";
    Options options;
    options.startDelay = 10ms;
    options.feed.devices = &registry;
    auto manager = Manager::New(Context::background(), log.log, config, *bus, options);
    // Run blocks until Stop, so it gets its own thread, joined only after Stop at the end.
    std::thread run([&] { manager->Run(); });

    // Starting the virtual camera is what leads the manager to publish MediaSourceReady; the poll
    // waits for that first event.
    ev::Publish(*bus, ev::OBSVirtualCamStarted{GoTime::now()});
    ASSERT_TRUE(pollUntil([&] {
        std::lock_guard lock(mu);
        return !ready.empty();
    }));
    auto offered = ready[0];
    EXPECT_EQ(offered.VideoDeviceName, "Synthetic Camera");
    EXPECT_EQ(offered.AudioDeviceName, "Synthetic Microphone");
    ASSERT_TRUE(offered.VideoTrack && offered.AudioTrack);

    // A browser that numbers VP8 and Opus its own way.
    fake_capture::FakeBinding video("v", {fake_capture::VP8Params(120)}, 11);
    // The payload types 120 and 109 are the peer's own choice, so the packets checked below must
    // carry them rather than any fixed number.
    fake_capture::FakeBinding audio("a", {fake_capture::OpusParams(109)}, 12);
    ASSERT_TRUE(offered.VideoTrack->Bind(video));
    ASSERT_TRUE(offered.AudioTrack->Bind(audio));
    // Three units from each track ensure that vp[0], ap[0] and ap[1] exist when read below.
    ASSERT_TRUE(video.WaitForUnits(3));
    ASSERT_TRUE(audio.WaitForUnits(3));
    EXPECT_TRUE(offered.VideoTrack->Unbind(video).ok());
    EXPECT_TRUE(offered.AudioTrack->Unbind(audio).ok());

    auto vp = video.Packets();
    EXPECT_LE(video.LargestPacket(), 1200u);
    EXPECT_EQ(vp[0].header.PayloadType, 120);
    auto first = sorvane::rtp::VP8Payload::Unmarshal(vp[0].Payload);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->StartOfPartition);
    ASSERT_GE(first->Data.size(), 10u);
    EXPECT_EQ(first->Data[0] & 0x01, 0);  // a key frame starts the peer's video
    EXPECT_EQ(first->Data[3], 0x9d);      // the key frame's start code 9d 01 2a
    EXPECT_EQ(first->Data[4], 0x01);
    EXPECT_EQ(first->Data[5], 0x2a);
    // The VP8 key frame header gives the width in 14 bits, little-endian: all of byte 6 and the
    // low six bits of byte 7, the top two being the scale. A width of 1280 (0x500) arrives as
    // bytes 0x00 and 0x05.
    auto width = first->Data[6] | (first->Data[7] & 0x3f) << 8;
    EXPECT_EQ(width, config.MediaSource.VideoWidth);  // recorded at the quality's size
    auto ap = audio.Packets();
    EXPECT_EQ(ap[0].header.PayloadType, 109);
    // Opus uses a 48 kHz RTP clock, so 960 ticks between consecutive packets is one 20 ms frame.
    EXPECT_EQ(ap[1].header.Timestamp - ap[0].header.Timestamp, 960u);

    // After the camera stops, every registered device, not only the two in use, must end up
    // closed.
    ev::Publish(*bus, ev::OBSVirtualCamStopped{GoTime::now()});
    ASSERT_TRUE(pollUntil([&] {
        std::lock_guard lock(mu);
        return !stopped.empty();
    }));
    for (const auto& d : registry.Query(sorvane::driver::FilterAll())) {
        EXPECT_EQ(d->Status(), sorvane::driver::StateClosed) << d->Info().Label;
    }
    manager->Stop();
    run.join();
    ::unsetenv("TREVANIK_SYNTHETIC_DEVICES");
}

}  // namespace
}  // namespace trevanik::mediasource::testing
