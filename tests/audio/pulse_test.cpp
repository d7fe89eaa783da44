// The audio layer over a real PulseAudio daemon: the monitor source of its null sink is recorded
// while a tone plays into the sink.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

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
using namespace std::chrono_literals;

// Plays a sine into a sink of the daemon from a thread of its own until it is destroyed.
class TonePlayer {
  public:
    TonePlayer(const std::string& server, const char* sink, double hz) {
        thread_ = std::thread([this, server, sink, hz] { play(server, sink, hz); });
    }
    ~TonePlayer() {
        stop_ = true;
        thread_.join();
    }
    // Waits until the tone plays; the error text when it cannot.
    std::string waitPlaying() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (state_ == Starting && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        if (state_ == Playing) return {};
        return state_ == Failed ? error_ : "the playback stream did not start";
    }

  private:
    void play(const std::string& server, const char* sink, double hz) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
        // A short playback buffer keeps the sink's latency, and so the monitor's, low.
        pa_buffer_attr attr;
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = 48000 * 4 / 25;  // 40 ms
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(-1);
        attr.fragsize = std::uint32_t(-1);
        int error = 0;
        pa_simple* out = pa_simple_new(server.c_str(), "tone", PA_STREAM_PLAYBACK, sink, "tone",
                                       &spec, nullptr, &attr, &error);
        if (out == nullptr) {
            error_ = std::string("playback stream: ") + pa_strerror(error);
            state_ = Failed;
            return;
        }
        state_ = Playing;
        std::vector<float> block(480);
        double phase = 0;
        while (!stop_) {
            for (auto& v : block) {
                v = float(0.5 * std::sin(phase));
                phase += 2 * std::numbers::pi * hz / 48000;
            }
            if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0) break;
        }
        pa_simple_free(out);
    }

    enum State { Starting, Playing, Failed };
    std::atomic<bool> stop_{false};
    std::atomic<State> state_{Starting};
    std::string error_;  // written before state_ becomes Failed
    std::thread thread_;
};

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

    // Recording starts once the tone plays: the sink then runs at the tone's short latency.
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
    EXPECT_NEAR(trevanik::testing::toneFrequency(last, 48000), 1000, 3);
    EXPECT_GT(trevanik::testing::rms(last), 0.2);
}

}  // namespace
