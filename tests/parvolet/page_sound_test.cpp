// The page's sound on the private display: a sound server of the run's own and a recorder of its
// sink, with the real PulseAudio programs and no browser.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parvolet/browser/chromium/page_sound.h"
#include "parvolet/hls_config.h"
#include "platform/linux/process/process.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/wait/poll_until.h"

namespace {

using parvolet::browser::chromium::PageSound;
using parvolet::browser::chromium::PageSoundOptions;

constexpr const char* pulseaudio = "/usr/bin/pulseaudio";
constexpr const char* pacat = "/usr/bin/pacat";

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Packet {
    int64_t ptsMs;
    int frames;
    float peak;
    int64_t arrivedMs;
};

// What the sound hands over, from its own threads.
struct Received {
    std::mutex mutex;
    int channels = 0;
    int sampleRate = 0;
    std::vector<Packet> packets;
    // The next packet's hand-over takes this long, as on a machine that starves the reading
    // thread: meanwhile the sink plays on.
    std::chrono::milliseconds holdNext{0};

    std::vector<Packet> copy() {
        std::lock_guard lock(mutex);
        return packets;
    }
};

// The run's sound format, which the sink takes.
const parvolet::HLSConfig kSettings;

PageSoundOptions optionsFor(const std::string& folder, Received& received) {
    const parvolet::HLSConfig settings;
    PageSoundOptions options;
    options.program = settings.soundServer;
    options.recorder = settings.soundRecorder;
    options.firstSoundLateMs = settings.firstSoundLateMs;
    options.sampleRate = settings.sampleRate;
    options.channels = settings.channels;
    options.folder = folder;
    options.environment = {"HOME=" + folder};
    options.onStarted = [&received](int channels, int rate, int) {
        std::lock_guard lock(received.mutex);
        received.channels = channels;
        received.sampleRate = rate;
    };
    options.onPacket = [&received](const float* const* planes, int frames, int64_t pts) {
        float peak = 0;
        for (int i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(planes[0][i]));
        std::chrono::milliseconds hold{0};
        {
            std::lock_guard lock(received.mutex);
            received.packets.push_back({pts, frames, peak, steadyMs()});
            std::swap(hold, received.holdNext);
        }
        std::this_thread::sleep_for(hold);
    };
    return options;
}

TEST(PageSound, SoundPlayedIntoItsServerArrivesOnTheClockAfterSilence) {
    if (::access(pulseaudio, X_OK) != 0 || ::access(pacat, X_OK) != 0) {
        GTEST_SKIP() << "PulseAudio is not installed";
    }
    trevanik::testing::TempDir temp;
    const std::string folder = temp.file("sound");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Half a second of a 440 Hz tone at half scale, as the recorder's frames.
    const std::string tone = temp.file("tone.raw");
    {
        std::ofstream out(tone, std::ios::binary);
        for (int i = 0; i < kSettings.sampleRate / 2; ++i) {
            const float sample =
                0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / kSettings.sampleRate));
            for (int c = 0; c < kSettings.channels; ++c) {
                out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
            }
        }
    }
    Received received;
    const int64_t startedMs = steadyMs();
    auto sound = PageSound::start(optionsFor(folder, received));
    ASSERT_TRUE(sound) << sound.error().text();
    {
        // The stream begins at once, with silence, before the server hands over anything.
        const auto first = received.copy();
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.front().peak, 0.0f);
        EXPECT_GE(first.front().ptsMs, startedMs);
        EXPECT_EQ(received.channels, kSettings.channels);
        EXPECT_EQ(received.sampleRate, kSettings.sampleRate);
    }

    // The server hands over its first sound only after a while: what it hands over from then
    // on must be stamped with the clock, not counted on from the stream's start.
    ASSERT_TRUE(trevanik::testing::pollUntil([&received] { return received.copy().size() > 1; },
                                             trevanik::testing::kPollLimit,
                                             "the server's first sound"));
    const int64_t playedMs = steadyMs();
    std::string error;
    platform::process::StartOptions playOptions;
    playOptions.environment = {"HOME=" + folder};
    auto player = platform::process::Child::start(
        pacat,
        {"--server=" + (*sound)->serverAddress(), "--device=page", "--raw", "--format=float32le",
         "--rate=" + std::to_string(kSettings.sampleRate),
         "--channels=" + std::to_string(kSettings.channels), tone},
        [](std::string_view) {}, error, playOptions);
    ASSERT_TRUE(player) << error;
    const auto loudFrames = [&received] {
        int frames = 0;
        for (const Packet& packet : received.copy())
            frames += packet.peak > 0.25f ? packet.frames : 0;
        return frames;
    };
    ASSERT_TRUE(
        trevanik::testing::pollUntil([&] { return loudFrames() >= kSettings.sampleRate * 4 / 10; },
                                     trevanik::testing::kPollLimit, "0.4 s of the tone to arrive"));

    const auto packets = received.copy();
    for (size_t i = 1; i < packets.size(); ++i) {
        ASSERT_GE(packets[i].ptsMs, packets[i - 1].ptsMs) << "packet " << i;
    }
    // The tone is stamped with the time it played, give or take the server's latency, not with
    // the time since the stream began.
    const auto firstLoud = std::find_if(packets.begin(), packets.end(),
                                        [](const Packet& packet) { return packet.peak > 0.25f; });
    ASSERT_NE(firstLoud, packets.end());
    EXPECT_GE(firstLoud->ptsMs, playedMs - 50);
    EXPECT_LE(firstLoud->ptsMs, steadyMs());

    player->collect();
    sound->reset();
    EXPECT_FALSE(std::filesystem::exists(folder + "/sound")) << "the server's socket is left";
}

TEST(PageSound, SoundHeldUpOnItsWayKeepsTheTimeItPlayed) {
    if (::access(pulseaudio, X_OK) != 0) GTEST_SKIP() << "PulseAudio is not installed";
    trevanik::testing::TempDir temp;
    const std::string folder = temp.file("sound");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    Received received;
    auto sound = PageSound::start(optionsFor(folder, received));
    ASSERT_TRUE(sound) << sound.error().text();
    const auto count = [&received] { return received.copy().size(); };
    ASSERT_TRUE(trevanik::testing::pollUntil(
        [&] { return count() > 10; }, trevanik::testing::kPollLimit, "the server's sound to flow"));
    {
        std::lock_guard lock(received.mutex);
        received.holdNext = std::chrono::milliseconds(1000);
    }
    // A second of sound after the hold: the held-up second comes in a burst, then the rest.
    const size_t held = count();
    ASSERT_TRUE(trevanik::testing::pollUntil([&] { return count() > held + 200; },
                                             trevanik::testing::kPollLimit,
                                             "the sound after the hold"));
    // No sound is stamped later than the moment it was handed over, give or take how late the
    // first came: what was held up played before, and the sound after the hold is not pushed
    // back by it (a second, were it stamped with its coming).
    const auto packets = received.copy();
    int64_t worstMs = 0;
    size_t worst = 0;
    for (size_t i = 1; i < packets.size(); ++i) {
        const Packet& packet = packets[i];
        const int64_t endMs = packet.ptsMs + int64_t{packet.frames} * 1000 / kSettings.sampleRate;
        if (endMs - packet.arrivedMs > worstMs) {
            worstMs = endMs - packet.arrivedMs;
            worst = i;
        }
        ASSERT_GE(packet.ptsMs, packets[i - 1].ptsMs) << "packet " << i;
    }
    EXPECT_LT(worstMs, 100) << "packet " << worst << " of " << packets.size();
}

TEST(PageSound, AServerThatCannotRunIsToldAtOnce) {
    trevanik::testing::TempDir temp;
    struct Case {
        const char* name;
        const char* program;
        mode_t mode;
        const char* said;
    };
    const Case cases[] = {
        {"a server that ends at once", "/bin/false", 0700, "ended before it took connections"},
        {"a folder that others may enter", "/bin/false", 0755, "not a folder of this user's only"},
    };
    for (const Case& c : cases) {
        const std::string folder = temp.file(c.name);
        ASSERT_EQ(::mkdir(folder.c_str(), c.mode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        Received received;
        PageSoundOptions options = optionsFor(folder, received);
        options.program = c.program;
        auto sound = PageSound::start(options);
        ASSERT_FALSE(sound) << c.name;
        EXPECT_NE(sound.error().text().find(c.said), std::string::npos)
            << c.name << ": " << sound.error().text();
    }
}

}  // namespace
