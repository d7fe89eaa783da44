// The audio input driver over a real PulseAudio daemon: its null sink's monitor is registered as
// the default capture device and records the tone played into the sink.
#include <gtest/gtest.h>

#include "sorvane/pkg/driver/microphone/microphone.h"
#include "tests/support/pulse_daemon/pulse_daemon.h"
#include "tests/support/tone/tone.h"

namespace {

namespace driver = sorvane::driver;
namespace wave = sorvane::wave;
using trevanik::testing::PulseDaemon;
using trevanik::testing::TonePlayer;
using namespace std::chrono_literals;

TEST(MicrophonePulse, RecordsTheMonitorOfANullSink) {
    PulseDaemon daemon;
    if (!daemon.running()) GTEST_SKIP() << "PulseAudio daemon cannot start: " << daemon.failure();
    ::unsetenv("TREVANIK_SYNTHETIC_DEVICES");
    driver::Manager manager;
    driver::microphone::Initialize(manager, daemon.server());
    const std::string monitor = PulseDaemon::kMonitor;
    const std::string label = driver::microphone::labelOf(
        reinterpret_cast<const std::uint8_t*>(monitor.data()), monitor.size());
    auto found = manager.Query([&](const driver::Driver& d) { return d.Info().Label == label; });
    ASSERT_EQ(found.size(), 1u);
    auto mic = found[0];
    EXPECT_EQ(mic->Info().Priority, 0.1f);  // the server's default source

    TonePlayer tone(daemon.server(), PulseDaemon::kSink, 1000);
    ASSERT_EQ(tone.waitPlaying(), "");
    ASSERT_TRUE(mic->Open().ok());
    const auto props = mic->Properties();
    ASSERT_EQ(props.size(), 1u);  // the monitor's own format: 16-bit stereo
    auto reader = mic->AudioRecord(props[0]);
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    std::vector<float> samples;
    for (int n = 0; n < 50; ++n) {
        auto chunk = (*reader)->Read();
        ASSERT_TRUE(chunk.err.ok()) << sorvane::errorText(chunk.err);
        ASSERT_EQ(chunk.data->Info().Len, 960);
        EXPECT_EQ(chunk.data->Info().SamplingRate, 48000);
        for (int i = 0; i < 960; ++i) {
            samples.push_back(float(double(wave::IntOf(chunk.data->At(i, 0))) / 2147483648.0));
        }
    }
    EXPECT_TRUE(mic->Close().ok());
    const std::span<const float> last(samples.data() + samples.size() - 24000, 24000);
    // A tone that ran dry at the server is silence in the sink, whatever the recording does.
    EXPECT_NEAR(trevanik::testing::toneFrequency(last, 48000), 1000, 3)
        << "the tone ran dry " << tone.underflows() << " times";
    EXPECT_GT(trevanik::testing::rms(last), 0.2);
}

}  // namespace
