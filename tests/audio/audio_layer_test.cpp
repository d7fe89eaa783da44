// The audio layer: the null back end when no server answers, and the synthetic microphones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>

#include "platform/linux/audio/audio.h"
#include "tests/audio/recorder.h"
#include "tests/support/synthetic_devices/synthetic_devices.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/tone/tone.h"
#include "tests/support/wait/poll_until.h"

namespace {

namespace audio = platform::audio;
using trevanik::testing::captureConfig;
using trevanik::testing::Recorder;
using trevanik::testing::SyntheticDevices;
using namespace std::chrono_literals;

// Whether the thread `tid` of this process is blocked, waiting for something.
bool asleep(pid_t tid) {
    // The kernel's per-thread stat text is read whole; a missing or unreadable file leaves the
    // text empty, so the check below returns false.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');  // the state follows the name, which may hold anything
    // The state letter sits two characters past the last ')': for "812 (a) b) S 1 …", end points
    // at the second ')', and end + 2 holds 'S'. Only 'S', an interruptible sleep, counts; a
    // running thread ('R') or one in uninterruptible wait ('D') reads as not asleep.
    return end != std::string::npos && text.size() > end + 2 && text[end + 2] == 'S';
}

// The server path names a socket in an empty temporary directory, so nothing answers there; init
// must still succeed, fall back to the null back end and log exactly one line saying so.
TEST(AudioLayer, NullBackEndWhenNoServerAnswers) {
    trevanik::testing::TempDir dir;
    ::unsetenv(platform::synthetic::kEnvironmentVariable);
    std::vector<std::string> lines;
    audio::Context context;
    ASSERT_EQ(context.init({[&](const std::string& line) { lines.push_back(line); },
                            "unix:" + dir.file("no-server")}),
              audio::Result::Success);
    EXPECT_STREQ(context.backendName(), "null");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("null back end"), std::string::npos);
    std::vector<audio::DeviceInfo> devices;
    EXPECT_EQ(context.getCaptureDevices(devices), audio::Result::Success);
    EXPECT_TRUE(devices.empty());

    Recorder recorder;
    audio::Device device;
    // On the null back end no identifier names a device, so opening any capture device fails with
    // DoesNotExist rather than a back-end error.
    const auto id = audio::DeviceId::fromText("anything");
    EXPECT_EQ(device.init(context, captureConfig(&id, audio::Format::S16, 2,
                                                 recorder.callback(audio::Format::S16, 2))),
              audio::Result::DoesNotExist);
}

TEST(AudioLayer, DeviceIdentifiersAndDescriptions) {
    const auto id = audio::DeviceId::fromText("alsa_input.usb");
    EXPECT_EQ(id.text(), "alsa_input.usb");
    // "alsa_input.usb" is 14 characters, so byte 14 must be the zero that ends the stored text.
    EXPECT_EQ(id.bytes[14], 0);
    // A 300-character name is cut to 255 characters rather than rejected.
    EXPECT_EQ(audio::DeviceId::fromText(std::string(300, 'x')).text().size(), 255u);
    EXPECT_STREQ(audio::resultDescription(audio::Result::FailedToOpenBackendDevice),
                 "Failed to open backend device");
    EXPECT_EQ(audio::bytesPerSample(audio::Format::S24), 3u);
}

class SyntheticMicrophone : public ::testing::Test {
  protected:
    // Each fixture test gets a context whose server path answers nobody, so its devices come only
    // from the synthetic set; on_ is declared before context_, so it is built first and destroyed
    // last.
    void SetUp() override {
        trevanik::testing::TempDir dir;
        ASSERT_EQ(context_.init({{}, "unix:" + dir.file("no-server")}), audio::Result::Success);
    }
    SyntheticDevices on_;
    audio::Context context_;
};

TEST_F(SyntheticMicrophone, ListedWithTwoNativeFormats) {
    std::vector<audio::DeviceInfo> devices;
    ASSERT_EQ(context_.getCaptureDevices(devices), audio::Result::Success);
    std::vector<std::string> names;
    for (const auto& d : devices) names.emplace_back(d.name.data());
    // The exact order of all four synthetic microphones is checked, not just their presence.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "Synthetic Microphone", "Synthetic Microphone (stall)",
                         "Synthetic Microphone (silent)", "Synthetic Microphone (fail-record)"}));
    // Only the first microphone's formats are checked: S16 before F32, both read here as stereo at
    // 48 kHz.
    const auto& formats = devices[0].nativeDataFormats;
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[0].format, audio::Format::S16);
    EXPECT_EQ(formats[1].format, audio::Format::F32);
    EXPECT_EQ(formats[0].channels, 2u);
    EXPECT_EQ(formats[0].sampleRate, 48000u);
    audio::DeviceInfo info;
    EXPECT_EQ(context_.getDeviceInfo(audio::DeviceType::Capture, devices[0].id, info),
              audio::Result::Success);
    EXPECT_STREQ(info.name.data(), "Synthetic Microphone");
}

TEST_F(SyntheticMicrophone, DeliversTheToneInWholePeriods) {
    on_.control("Synthetic Microphone: tone=1000\n");
    const auto id = audio::DeviceId::fromText("Synthetic Microphone");
    // Four runs, S16 and F32 each in mono and stereo; every run opens a fresh device and recorder.
    for (const auto format : {audio::Format::S16, audio::Format::F32}) {
        for (const std::uint32_t channels : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(int(format)) + " " + std::to_string(channels));
            Recorder recorder;
            audio::Device device;
            ASSERT_EQ(device.init(context_, captureConfig(&id, format, channels,
                                                          recorder.callback(format, channels))),
                      audio::Result::Success);
            ASSERT_EQ(device.start(), audio::Result::Success);
            ASSERT_TRUE(recorder.waitPeriods(3, 5s));
            device.uninit();
            const auto periods = recorder.periods();
            // 960 frames is one 20 ms period at 48 kHz; every callback must deliver exactly one
            // whole period.
            EXPECT_TRUE(std::all_of(periods.begin(), periods.end(),
                                    [](std::uint32_t f) { return f == 960; }));
            const auto samples = recorder.samples();
            EXPECT_NEAR(trevanik::testing::toneFrequency(samples, 48000), 1000, 2);
            // An RMS of 0.5/√2, about 0.354, is what a sine of peak 0.5 gives, so the tone's
            // amplitude is checked in every format.
            EXPECT_NEAR(trevanik::testing::rms(samples), 0.5 / std::sqrt(2.0), 0.01);
            // At 20 ms a period, 30 ms without a new callback shows uninit stopped delivery.
            EXPECT_TRUE(trevanik::testing::holdsThroughout(
                30ms, [&] { return recorder.periods().size() == periods.size(); },
                "no callback after uninit, for 30 ms,"));
        }
    }
}

TEST_F(SyntheticMicrophone, FaultsReachTheCaller) {
    const auto broken = audio::DeviceId::fromText("Synthetic Microphone (fail-record)");
    Recorder recorder;
    audio::Device device;
    // The fail-record microphone is listed but refuses to open, and init reports
    // FailedToOpenBackendDevice.
    EXPECT_EQ(device.init(context_, captureConfig(&broken, audio::Format::S16, 2,
                                                  recorder.callback(audio::Format::S16, 2))),
              audio::Result::FailedToOpenBackendDevice);

    // The control line makes the stall microphone deliver two periods and then none, while the
    // device stays started.
    on_.control("Synthetic Microphone (stall): stall-after=2\n");
    const auto stalling = audio::DeviceId::fromText("Synthetic Microphone (stall)");
    audio::Device stall;
    ASSERT_EQ(stall.init(context_, captureConfig(&stalling, audio::Format::S16, 2,
                                                 recorder.callback(audio::Format::S16, 2))),
              audio::Result::Success);
    ASSERT_EQ(stall.start(), audio::Result::Success);
    ASSERT_TRUE(recorder.waitPeriods(2, 5s));
    EXPECT_TRUE(trevanik::testing::holdsThroughout(
        100ms, [&] { return recorder.periods().size() == 2u; },
        "two periods only, for 100 ms (five more periods),"));
    stall.uninit();
    // Uninit on a stalled device returns without having produced any late period.
    EXPECT_EQ(recorder.periods().size(), 2u);
}

// A data callback that blocks until it is told to go on (as the driver's does while its queue
// is full): uninit waits for it, and nothing is called afterwards.
TEST_F(SyntheticMicrophone, UninitWaitsForABlockedCallback) {
    const auto id = audio::DeviceId::fromText("Synthetic Microphone");
    std::mutex mu;
    std::condition_variable cv;
    bool release = false, inside = false;
    std::atomic<int> calls{0};
    auto device = std::make_unique<audio::Device>();
    ASSERT_EQ(device->init(context_, captureConfig(&id, audio::Format::S16, 2,
                                                   [&](const void*, std::uint32_t) {
                                                       // Counted before the lock, so a second call would
                                                       // show even if it blocked at once.
                                                       ++calls;
                                                       std::unique_lock lock(mu);
                                                       inside = true;
                                                       cv.notify_all();
                                                       // The callback holds the device's delivery thread
                                                       // here until the test sets release, as a driver with
                                                       // a full queue would.
                                                       cv.wait(lock, [&] { return release; });
                                                   })),
              audio::Result::Success);
    ASSERT_EQ(device->start(), audio::Result::Success);
    {
        std::unique_lock lock(mu);
        // Waiting for inside guarantees uninit below starts while a callback is in progress, not
        // between periods.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inside; }));
    }
    std::atomic<bool> done{false};
    std::atomic<pid_t> closerId{0};
    std::thread closer([&] {
        // The closer records its own thread id so the poll below can read its state from /proc.
        closerId = ::gettid();
        device->uninit();
        done = true;
    });
    // The callback is let go only once the closer waits inside uninit: a stop asked for after the
    // callback returned would let the next period through.
    ASSERT_TRUE(trevanik::testing::pollUntil([&] { return closerId != 0 && asleep(closerId); },
                                             trevanik::testing::kPollLimit,
                                             "the closer's wait inside uninit"));
    // The closer is asleep yet not done: uninit is waiting for the blocked callback instead of
    // returning.
    EXPECT_FALSE(done) << "uninit returned while the callback was still running";
    {
        std::lock_guard lock(mu);
        // Set under the mutex so the callback's wait cannot miss the change between its check and
        // its sleep.
        release = true;
    }
    cv.notify_all();
    closer.join();
    // Exactly one call: once uninit has begun, the released callback returns and no further period
    // is delivered.
    EXPECT_EQ(calls, 1);
}

}  // namespace
