// The audio layer over a real PulseAudio daemon: the monitor source of its null sink is recorded
// while a tone plays into the sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "platform/linux/audio/audio.h"
#include "platform/linux/synthetic/synthetic.h"
#include "tests/audio/recorder.h"
#include "tests/support/pulse_daemon/pulse_daemon.h"
#include "tests/support/tone/tone.h"

namespace {

namespace audio = platform::audio;
using trevanik::testing::captureConfig;
using trevanik::testing::PulseDaemon;
using trevanik::testing::Recorder;
using trevanik::testing::TonePlayer;
using namespace std::chrono_literals;

// A real sound server: a 1 kHz tone played into the null sink comes back from its monitor
// source, recorded as a capture device of the layer.
TEST(AudioLayerPulse, RecordsTheMonitorOfANullSink) {
    PulseDaemon daemon;
    if (!daemon.running()) GTEST_SKIP() << "PulseAudio daemon cannot start: " << daemon.failure();
    ::unsetenv(platform::synthetic::kEnvironmentVariable);
    audio::Context context;
    ASSERT_EQ(context.init({{}, daemon.server()}), audio::Result::Success);
    ASSERT_STREQ(context.backendName(), "PulseAudio");
    std::vector<audio::DeviceInfo> devices;
    ASSERT_EQ(context.getCaptureDevices(devices), audio::Result::Success);
    const auto monitor = std::find_if(devices.begin(), devices.end(), [](const auto& d) {
        return d.id.text() == PulseDaemon::kMonitor;
    });
    ASSERT_NE(monitor, devices.end());
    EXPECT_EQ(monitor->nativeDataFormats.size(), 1u);
    EXPECT_TRUE(monitor->isDefault);

    // Recording starts once the tone plays, so what it records after its first moments is tone.
    TonePlayer tone(daemon.server(), PulseDaemon::kSink, 1000);
    ASSERT_EQ(tone.waitPlaying(), "");
    Recorder recorder;
    audio::Device device;
    ASSERT_EQ(device.init(context, captureConfig(&monitor->id, audio::Format::S16, 2,
                                                 recorder.callback(audio::Format::S16, 2))),
              audio::Result::Success);
    ASSERT_EQ(device.start(), audio::Result::Success);
    ASSERT_TRUE(recorder.waitPeriods(50, 15s));
    device.uninit();

    const auto periods = recorder.periods();
    EXPECT_TRUE(
        std::all_of(periods.begin(), periods.end(), [](std::uint32_t f) { return f == 960; }));
    // The last half second holds the tone.
    const auto samples = recorder.samples();
    const std::span<const float> last(samples.data() + samples.size() - 24000, 24000);
    // A tone that ran dry at the server is silence in the sink, whatever the recording does.
    EXPECT_NEAR(trevanik::testing::toneFrequency(last, 48000), 1000, 3)
        << "the tone ran dry " << tone.underflows() << " times";
    EXPECT_GT(trevanik::testing::rms(last), 0.2);
}

}  // namespace
