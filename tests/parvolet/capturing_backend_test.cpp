// The engine-independent half of a browser back end: paints, the sound buffer, load events and
// the page scripts, fed directly as an engine would feed them.
#include "parvolet/browser/capturing_backend.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fake_browser.h"
#include "parvolet/browser/injected_scripts.h"
#include "parvolet/hls_config.h"
#include "test_support.h"

namespace parvolet {
namespace {

using test::captureOutput;

// The record is declared before the page because the page's initializer takes it, and tests read
// its scriptsRun after feeding the page.
struct Backend {
    std::shared_ptr<test::FakeRecord> record = std::make_shared<test::FakeRecord>();
    test::FakeBrowserBackend page{test::FakePage{}, std::make_shared<test::FakeClock>(), record};
};

// `frames` frames of a stereo packet whose left samples count up from `first` and whose right
// samples are their negatives.
void feedStereo(browser::CapturingBackend& page, int frames, float first, int64_t pts = 0) {
    // Each plane holds one channel, so the packet becomes 2 * frames floats once interleaved; with
    // first 3 and frames 2 the interleaved result is 3, -3, 4, -4.
    std::vector<float> left(frames);
    std::vector<float> right(frames);
    for (int f = 0; f < frames; ++f) {
        left[f] = first + f;
        right[f] = -(first + f);
    }
    const float* planes[2] = {left.data(), right.data()};
    page.onAudioPacket(planes, frames, pts);
}

TEST(CapturingBackend, PaintsReachTheCallbackWithTheirSize) {
    Backend backend;
    std::vector<std::pair<int, int>> sizes;
    std::vector<uint8_t> firstBytes;
    backend.page.setFrameCallback([&](const uint8_t* pixels, int width, int height) {
        sizes.emplace_back(width, height);
        // Pixels are read only for a nonzero width, so the empty paint below adds 0 without
        // touching its buffer.
        firstBytes.push_back(width > 0 ? pixels[0] : 0);
    });
    const auto small = test::counterPicture(4, 2, 1);
    const auto large = test::counterPicture(8, 6, 0);
    backend.page.onPaint(small.data(), 4, 2);
    backend.page.onPaint(large.data(), 8, 6);
    backend.page.onPaint(large.data(), 0, 6);  // an empty paint still reaches the callback
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{4, 2}, {8, 6}, {0, 6}}));
    EXPECT_EQ(firstBytes[0], 235);  // bit 0 of paint 1 is white
    EXPECT_EQ(firstBytes[1], 80);   // a clear bit is grey
}

// The packet before onAudioStreamStarted is discarded, and the 100 packets after it (the one at
// 5000, then 2 to 100) are each 960 floats, giving the 96000 checked below.
TEST(CapturingBackend, SoundIsInterleavedInArrivalOrderAndLoggedSparingly) {
    Backend backend;
    auto& page = backend.page;
    const auto captured = captureOutput([&] {
        feedStereo(page, 480, 0.0f);  // before the stream started: dropped
        page.onAudioStreamStarted(2, 48000, 480);
        feedStereo(page, 480, 0.0f, 5000);
        for (int i = 2; i <= 100; ++i) feedStereo(page, 480, 0.0f, 5000 + i);
    });
    EXPECT_NE(captured.out.find("[INFO ] Audio stream started: 2 channels, 48000 Hz, 480 "
                                "frames/buffer"),
              std::string::npos);
    EXPECT_NE(captured.out.find("[INFO ] Audio capture started: 2 channels @ 48000 Hz"),
              std::string::npos);
    EXPECT_NE(captured.out.find("[INFO ] CEF audio packet #1: 480 frames (960 samples total), "
                                "buffer_size=960, ch=2, sr=48000"),
              std::string::npos);
    EXPECT_EQ(test::countLines(captured.out, "CEF audio packet #"), 11);  // 1 to 10, then 100
    EXPECT_EQ(test::countLines(captured.out, "CEF audio packet #11:"), 0);
    EXPECT_EQ(test::countLines(captured.out, "Audio buffer: 0 seconds (0 MB)"), 1);
    ASSERT_TRUE(page.hasAudioData());
    const auto batch = page.takeAudioSamples();
    EXPECT_EQ(batch.channels, 2);
    EXPECT_EQ(batch.sampleRate, 48000);
    ASSERT_EQ(batch.samples.size(), 100u * 960);
    // Interleaving gives left 0, right 0, left 1, right 1; -0.0f compares equal to 0.0f, so the
    // sign of the first right sample is not checked.
    EXPECT_EQ(std::vector<float>(batch.samples.begin(), batch.samples.begin() + 4),
              (std::vector<float>{0.0f, -0.0f, 1.0f, -1.0f}));
    // A take empties the buffer, so a second take with nothing fed since returns no samples.
    EXPECT_TRUE(page.takeAudioSamples().samples.empty());
}

// The first stream leaves 1200 stereo frames, 2400 floats; only a restart with the same channel
// count and rate hands them back, while the batch always reports the new stream's format.
TEST(CapturingBackend, StoppedStreamKeepsItsSamplesForTheNextOfTheSameFormat) {
    struct Case {
        std::string name;
        int channels;
        int rate;
        size_t kept;  // floats of the first stream still there after the second start
    };
    const std::vector<Case> cases = {
        {"same format", 2, 48000, 2400},
        {"other rate", 2, 44100, 0},
        {"other channel count", 1, 48000, 0},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Backend backend;
        auto& page = backend.page;
        const auto captured = captureOutput([&] {
            page.onAudioStreamStarted(2, 48000, 480);
            feedStereo(page, 1200, 0.0f);
            page.onAudioStreamStopped();
            // Once stopped, the page reports no data even though the samples are still held for a
            // matching restart.
            EXPECT_FALSE(page.hasAudioData());
            feedStereo(page, 480, 0.0f);  // after the stop: dropped
            page.onAudioStreamStarted(item.channels, item.rate, 480);
        });
        EXPECT_NE(captured.out.find("Audio capture stopped. Total samples: 2400"),
                  std::string::npos);
        EXPECT_EQ(page.hasAudioData(), item.kept > 0);
        const auto batch = page.takeAudioSamples();
        EXPECT_EQ(batch.samples.size(), item.kept);
        EXPECT_EQ(batch.channels, item.channels);
        EXPECT_EQ(batch.sampleRate, item.rate);
    }
}

// 150 packets of 100 frames are 15000 frames, more than the bound, so only the newest
// bufferedSoundSeconds of frames stay and the drop is logged once however many packets overflow.
TEST(CapturingBackend, SoundThatNobodyTakesIsBoundedToTheNewestSeconds) {
    Backend backend;
    auto& page = backend.page;
    const auto captured = captureOutput([&] {
        page.onAudioStreamStarted(2, 1000, 100);
        // 15 s at 1000 Hz: the left samples number the frames.
        for (int packet = 0; packet < 150; ++packet) feedStereo(page, 100, packet * 100.0f);
    });
    EXPECT_EQ(test::countLines(captured.out, "Audio buffer full: dropping the oldest samples"), 1);
    const auto batch = page.takeAudioSamples();
    // Two channels at 1000 Hz make 2000 floats per second of sound.
    const size_t tenSeconds = 2u * 1000 * HLSConfig{}.bufferedSoundSeconds;
    ASSERT_EQ(batch.samples.size(), tenSeconds);
    EXPECT_EQ(batch.samples.front(), 5000.0f);  // frames 0..4999 went
    // The last float is the right sample of frame 14999, the negative of its left.
    EXPECT_EQ(batch.samples.back(), -14999.0f);
}

// Time stamps are read as milliseconds: 1000 Hz packets of 100 frames each last 100 of them.
TEST(CapturingBackend, SoundTheEngineDroppedIsMadeUpWithSilence) {
    Backend backend;
    auto& page = backend.page;
    captureOutput([&] {
        page.onAudioStreamStarted(2, 1000, 100);
        // Packets of 100 ms at 1000 Hz; the left samples number the packets.
        feedStereo(page, 100, 1000.0f, 0);
        feedStereo(page, 100, 2000.0f, 100);
        // After the packet at 100 the next is due at 200, so the 200 ms up to 400 become 200
        // frames of zeros (frames 200 to 399).
        feedStereo(page, 100, 3000.0f, 400);  // 200 ms were dropped before it
        // Due at 500, so 15 ms late is within tolerance: no silence is added, and the following
        // packet at 600 is placed right after it.
        feedStereo(page, 100, 4000.0f, 515);  // 15 ms late: the time stamps' own jitter
        feedStereo(page, 100, 5000.0f, 600);  // early again
    });
    const auto batch = page.takeAudioSamples();
    std::vector<float> left;
    for (size_t i = 0; i < batch.samples.size(); i += 2) left.push_back(batch.samples[i]);
    // Five packets of 100 frames plus 200 frames of silence.
    ASSERT_EQ(left.size(), 700u);
    EXPECT_EQ(left[0], 1000.0f);
    EXPECT_EQ(left[100], 2000.0f);
    // Only the left sample of each silent frame is checked, at even offsets of the interleaved
    // batch.
    for (size_t i = 200; i < 400; ++i) ASSERT_EQ(batch.samples[2 * i], 0.0f) << i;
    EXPECT_EQ(left[400], 3000.0f);
    EXPECT_EQ(left[500], 4000.0f);
    EXPECT_EQ(left[600], 5000.0f);
}

// A second onPageLoaded counts as a reload; a load error before the loads keeps both loads from
// running scripts, logging or setting the reload flag.
TEST(CapturingBackend, LoadEventsSetTheFlagsAndRunTheScripts) {
    struct Case {
        std::string name;
        bool javascript;
        bool failFirst;
        size_t scripts;
        bool reloaded;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"two loads",
         true,
         false,
         2,
         true,
         {"CEF page loaded", "JavaScript injected: All CEF scripts from js-inject/ directory",
          "Page reloaded detected - will resync audio/video", "CEF page loaded",
          "JavaScript injected: All CEF scripts from js-inject/ directory"}},
        {"two loads without scripts",
         false,
         false,
         0,
         true,
         {"CEF page loaded", "JavaScript injection disabled (--no-js flag)",
          "Page reloaded detected - will resync audio/video", "CEF page loaded",
          "JavaScript injection disabled (--no-js flag)"}},
        {"load error first", true, true, 0, false, {}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Backend backend;
        auto& page = backend.page;
        page.setJavascriptEnabled(item.javascript);
        const auto captured = captureOutput([&] {
            if (item.failFirst) page.onLoadError("https://x.test/", "net::ERR_FAILED");
            page.onPageLoaded();
            page.onPageLoaded();
        });
        std::vector<std::string> messages;
        // The first 30 characters of each line are dropped so that only the message text is
        // compared with the expected lines.
        for (const auto& line : test::lines(captured.out)) messages.push_back(line.substr(30));
        EXPECT_EQ(messages, item.lines);
        EXPECT_EQ(page.isPageLoaded(), !item.failFirst);
        EXPECT_EQ(page.hasLoadFailed(), item.failFirst);
        EXPECT_EQ(page.takePageReloaded(), item.reloaded);
        EXPECT_FALSE(page.takePageReloaded());  // taking clears it
        // With scripts enabled each load runs one script and each one is the cookie-consent
        // script; with them disabled, or after the load error, none run.
        ASSERT_EQ(backend.record->scriptsRun.size(), item.scripts);
        for (const auto& script : backend.record->scriptsRun) {
            EXPECT_EQ(script, browser::cookieConsentScript());
        }
        if (item.failFirst) {
            EXPECT_EQ(page.getLastError(), "net::ERR_FAILED");
            EXPECT_NE(captured.err.find("[ERROR] Failed to load URL: https://x.test/"),
                      std::string::npos);
            EXPECT_NE(captured.err.find("[ERROR] Error: net::ERR_FAILED"), std::string::npos);
        }
    }
}

// An engine thread feeds packets while this thread keeps taking; a batch whose size is not a
// multiple of one packet's 960 floats would show a packet split between two takes.
TEST(CapturingBackend, SoundFromAnEngineThreadArrivesWhole) {
    Backend backend;
    auto& page = backend.page;
    // 480 frames at 48000 Hz are 10 ms, so the time stamps of i * 10 leave no gaps and no silence
    // is added to the total.
    constexpr int packets = 900;  // 9 s: within the bound, so nothing may be lost
    size_t taken = 0;
    bool torn = false;
    captureOutput([&] {
        page.onAudioStreamStarted(2, 48000, 480);
        std::atomic<bool> done{false};
        std::thread engine([&] {
            for (int i = 0; i < packets; ++i) feedStereo(page, 480, static_cast<float>(i), i * 10);
            done.store(true);
        });
        for (bool last = false; !last;) {
            // done is read before the take, so the take in the last pass starts after every packet
            // was fed and collects whatever remains.
            last = done.load();
            const auto batch = page.takeAudioSamples();
            if (batch.samples.size() % 960 != 0) torn = true;
            taken += batch.samples.size();
        }
        engine.join();
    });
    EXPECT_FALSE(torn) << "only whole packets are ever taken";
    EXPECT_EQ(taken, static_cast<size_t>(packets) * 960);
}

}  // namespace
}  // namespace parvolet
