// Shared set-up of the track tests: a camera and a microphone with fake encoders, opened as live
// tracks, and helpers that reassemble what a fake sender received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "sorvane/devices.h"
#include "sorvane/pkg/rtp/packetizer.h"
#include "tests/support/fake_capture/fake_binding.h"
#include "tests/support/fake_capture/fake_devices.h"
#include "tests/support/fake_capture/fake_encoders.h"
#include "tests/support/wait/poll_until.h"

namespace sorvane::testing {

using namespace std::chrono_literals;

using trevanik::testing::pollUntil;

struct Devices {
    explicit Devices(std::chrono::nanoseconds period = 10ms, std::size_t unitSize = 3000)
        : cam(std::make_shared<fake_capture::FakeCamera>(fake_capture::CameraOptions{{}, period})),
          mic(std::make_shared<fake_capture::FakeMicrophone>(
              fake_capture::MicrophoneOptions{{}, 480, period})),
          vp8(std::make_shared<fake_capture::FakeVideoEncoderBuilder>("video/VP8", unitSize)),
          opus(std::make_shared<fake_capture::FakeAudioEncoderBuilder>()),
          selector(NewCodecSelector({WithVideoEncoders({vp8}), WithAudioEncoders({opus})})) {
        camDriver = fake_capture::RegisterDevice(manager, cam, {"cam", "camera", 0, ""});
        micDriver = fake_capture::RegisterDevice(manager, mic, {"mic", "microphone", 0, ""});
        auto stream = GetUserMedia([](MediaTrackConstraints&) {}, [](MediaTrackConstraints&) {},
                                   selector, manager);
        EXPECT_TRUE(stream) << stream.error().text();
        video = (*stream)->GetVideoTracks().at(0);
        audio = (*stream)->GetAudioTracks().at(0);
    }
    ~Devices() {
        (void)video->Close();
        (void)audio->Close();
    }

    driver::Manager manager;
    std::shared_ptr<fake_capture::FakeCamera> cam;
    std::shared_ptr<fake_capture::FakeMicrophone> mic;
    std::shared_ptr<fake_capture::FakeVideoEncoderBuilder> vp8;
    std::shared_ptr<fake_capture::FakeAudioEncoderBuilder> opus;
    CodecSelectorPtr selector;
    driver::DriverPtr camDriver, micDriver;
    TrackPtr video, audio;
};

// One encoded unit as it arrived: its timestamp and reassembled bytes.
struct Unit {
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> bytes;
    std::size_t packets = 0;
};

// Groups packets into units at the marker bits, checking that sequence numbers are consecutive
// and that every packet of a unit carries its timestamp. VP8 payload descriptors are removed.
inline std::vector<Unit> Reassemble(const std::vector<rtp::Packet>& packets, bool vp8) {
    std::vector<Unit> units;
    Unit cur;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        if (i > 0) {
            EXPECT_EQ(p.header.SequenceNumber,
                      static_cast<std::uint16_t>(packets[i - 1].header.SequenceNumber + 1));
        }
        if (cur.packets == 0) cur.timestamp = p.header.Timestamp;
        EXPECT_EQ(p.header.Timestamp, cur.timestamp);
        if (vp8) {
            auto v = rtp::VP8Payload::Unmarshal(p.Payload);
            EXPECT_TRUE(v);
            EXPECT_EQ(v->StartOfPartition, cur.packets == 0);
            cur.bytes.insert(cur.bytes.end(), v->Data.begin(), v->Data.end());
        } else {
            cur.bytes.insert(cur.bytes.end(), p.Payload.begin(), p.Payload.end());
        }
        ++cur.packets;
        if (p.header.Marker) {
            units.push_back(std::move(cur));
            cur = Unit();
        }
    }
    return units;
}

}  // namespace sorvane::testing
