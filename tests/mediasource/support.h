// Shared set-up of the media source tests: a registry with fake devices, fake encoders, a
// configuration naming the devices, and short periods.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "backend/config/config.h"
#include "backend/mediasource/internal/feed/feed.h"
#include "base/task_group.h"
#include "tests/support/fake_capture/fake_devices.h"
#include "tests/support/fake_capture/fake_encoders.h"
#include "tests/support/threads/thread_count.h"
#include "tests/support/wait/manual_clock.h"
#include "tests/support/wait/poll_until.h"

namespace trevanik::mediasource::testing {

using namespace std::chrono_literals;

using trevanik::testing::ManualClock;
using trevanik::testing::pollUntil;

using trevanik::testing::ThreadCount;

// Moves the feed's clock on by a second at each look until done() holds: the frozen window of a
// stalled device passes. A device whose health checks succeed is never silent, whatever the time.
inline ::testing::AssertionResult timePassesUntil(ManualClock& clock,
                                                  const std::function<bool()>& done,
                                                  std::string_view what) {
    return pollUntil(
        [&] {
            clock.advance(1s);
            return done();
        },
        trevanik::testing::kPollLimit, what);
}

struct Rig {
    Rig()
        : cam(std::make_shared<fake_capture::FakeCamera>(fake_capture::CameraOptions{{}, 5ms})),
          mic(std::make_shared<fake_capture::FakeMicrophone>(
              fake_capture::MicrophoneOptions{{}, 480, 5ms})),
          selector(sorvane::NewCodecSelector(
              {sorvane::WithVideoEncoders(
                   {std::make_shared<fake_capture::FakeVideoEncoderBuilder>()}),
               sorvane::WithAudioEncoders(
                   {std::make_shared<fake_capture::FakeAudioEncoderBuilder>()})})) {
        camDriver = fake_capture::RegisterDevice(registry, cam, {"Studio Cam", "camera", 0, ""});
        // Audio inputs are labelled with the hexadecimal text of their identifier: "Mic 1".
        micDriver =
            fake_capture::RegisterDevice(registry, mic, {"4d69632031", "microphone", 0, ""});
        cfg.VideoDeviceIdentifier = "Studio Cam";
        cfg.AudioDeviceIdentifier = "Mic 1";
        cfg.VideoWidth = 640;
        cfg.VideoHeight = 480;
        cfg.AudioChannels = 2;
        cfg.AudioSampleRate = 48000;
        options.maxRetries = 3;
        options.retryWait = 20ms;
        options.healthPeriod = 10ms;
        options.healthTimeout = 20ms;
        options.frozenAfter = 10s;
        options.now = clock.function();
        options.streamCloseWait = 200ms;
        options.devices = &registry;
        options.tasks = &tasks;
    }

    ManualClock clock;  // the frozen window's: time passes only when a test says so
    sorvane::driver::Manager registry;
    std::shared_ptr<fake_capture::FakeCamera> cam;
    std::shared_ptr<fake_capture::FakeMicrophone> mic;
    sorvane::driver::DriverPtr camDriver, micDriver;
    sorvane::CodecSelectorPtr selector;
    config::MediaSourceConfig cfg;
    feed::Options options;
    // Last: the feeds' threads end (their monitoring stopped, their tracks closed) and are joined
    // while the devices still exist.
    TaskGroup tasks;

    bool devicesClosed() const {
        return camDriver->Status() == sorvane::driver::StateClosed &&
               micDriver->Status() == sorvane::driver::StateClosed;
    }
};

}  // namespace trevanik::mediasource::testing
