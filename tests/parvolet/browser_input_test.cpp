// Web pages through the real segmenting driver into HLS, with a fake engine on a fake clock:
// pacing, still and moving pages, paint sizes, sound, reloads and every way a page fails.
#include "parvolet/browser/browser_input.h"

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fake_browser.h"
#include "ffmpeg_fixture.h"
#include "media_fixture.h"
#include "parvolet/browser/injected_scripts.h"
#include "parvolet/hls_segmenter.h"
#include "test_support.h"

namespace parvolet {
namespace {

using test::FakePage;
using test::FakeRecord;

const std::string pageAddress = "https://page.test/";

struct Outcome {
    bool initialized = false;
    bool ran = false;
    test::Captured log;
    std::shared_ptr<FakeRecord> record = std::make_shared<FakeRecord>();
    size_t pendingAudio = 0;
};

class BrowserRun : public ::testing::Test {
  protected:
    // Runs the page through the driver until `runMs` of fake time have passed after set-up;
    // `patch` may change the FFmpeg table before the input is made.
    Outcome runPage(const FakePage& page, int64_t runMs, bool javascript = true,
                    const std::function<void(FFmpegContext&)>& patch = {}) {
        Outcome outcome;
        HLSConfig config;
        config.inputUri = pageAddress;
        config.outputDir = out.path();
        config.enableJavaScript = javascript;
        auto clock = std::make_shared<test::FakeClock>();
        browser::BrowserInput* input = nullptr;
        InputMaker maker = [&](const std::string&, const HLSConfig& runConfig,
                               std::shared_ptr<FFmpegContext> context) {
            if (patch) patch(*context);
            auto made = std::make_unique<browser::BrowserInput>(
                runConfig, context, test::fakeBackendMaker(page, clock, outcome.record), clock);
            input = made.get();
            return made;
        };
        HLSSegmenter segmenter(config, maker);
        outcome.log = test::captureOutput([&] {
            outcome.initialized = segmenter.initialize(test::systemFFmpegDir);
            if (!outcome.initialized) return;
            const int64_t start = clock->nowMs();
            segmenter.setInterruptCallback([&] { return clock->nowMs() - start >= runMs; });
            outcome.ran = segmenter.run();
            outcome.pendingAudio = input->pendingAudioSamples();
        });
        return outcome;
    }

    std::string playlist() const { return out.file("playlist.m3u8"); }
    // The playlist's segments, in order.
    std::vector<std::string> segmentFiles() const {
        std::vector<std::string> files;
        for (const auto& segment : test::playlistSegments(playlist())) {
            files.push_back(out.file(segment));
        }
        return files;
    }

    test::TempDir out;
};

bool logged(const test::Captured& log, const std::string& text) {
    return log.out.find(text) != std::string::npos || log.err.find(text) != std::string::npos;
}

TEST_F(BrowserRun, PagesBecomePacedH264AndAac) {
    struct Scenario {
        std::string name;
        FakePage page;
        int64_t runMs;
        int64_t lastPartMs;  // fake time the playlist's part covers
        std::vector<std::string> lines;
    };
    FakePage moving;
    FakePage still;
    still.paint = FakePage::Paint::Static;
    FakePage fast;
    fast.paintsPerSecond = 60;
    FakePage slow;
    slow.paintsPerSecond = 4;
    FakePage odd;
    odd.width = 801;
    odd.height = 601;
    FakePage stereo48k;
    stereo48k.toneHz = 440;
    FakePage mono44k;
    mono44k.toneHz = 440;
    mono44k.sampleRate = 44100;
    mono44k.channels = 1;
    FakePage soundHeldBack = stereo48k;
    soundHeldBack.soundHeldAtMs = 1000;
    soundHeldBack.soundHeldForMs = 2500;
    FakePage reloading = stereo48k;
    reloading.reloadsAtMs = {1500};
    const std::vector<Scenario> scenarios = {
        {"moving page",
         moving,
         3000,
         3000,
         {// The page's pictures are taken at the run's own rate.
          "[INFO ]   FPS: 30.000000\n", "[INFO ]   Segment duration: 0.5 seconds\n",
          "Video started: First video frame generated (frame #0)",
          "Video frame #30 generated (1 second of video)",
          "Processing interrupted by user (Ctrl+C)", "HLS generated successfully"}},
        {"still page", still, 3000, 3000, {"Video frame #60 generated (1 second of video)"}},
        {"page painting faster than the frame rate", fast, 3000, 3000, {}},
        {"page painting 4 pictures a second", slow, 3000, 3000, {}},
        {"odd paint size",
         odd,
         2000,
         2000,
         {"Snapshot dimensions: 801x601 adjusted to 800x600",
          "Recreating scaler: 800x600 -> 1280x720"}},
        {"sound at 48 kHz stereo",
         stereo48k,
         3000,
         3000,
         {"Audio stream detected from CEF", "Audio capture started: 2 channels @ 48000 Hz",
          "Resampling page audio: 2 channels @ 48000 Hz -> 2 channels @ 44100 Hz"}},
        {"sound at 44.1 kHz mono",
         mono44k,
         3000,
         3000,
         {"Resampling page audio: 1 channels @ 44100 Hz -> 2 channels @ 44100 Hz"}},
        {"sound held back by the engine for 2.5 s", soundHeldBack, 5000, 5000, {}},
        {"reload",
         reloading,
         3500,
         2000,
         {"Page reloaded detected - will resync audio/video",
          "Page reload detected - resetting muxer and encoders", "Starting Part 1",
          "Encoders reset complete", "Page reload handling complete"}},
    };
    for (const auto& item : scenarios) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove_all(out.path());
        std::filesystem::create_directory(out.path());
        const Outcome outcome = runPage(item.page, item.runMs);
        ASSERT_TRUE(outcome.initialized) << outcome.log.err;
        EXPECT_TRUE(outcome.ran) << outcome.log.err;
        for (const auto& line : item.lines) EXPECT_TRUE(logged(outcome.log, line)) << line;
        EXPECT_EQ(outcome.log.err.find("[ERROR]"), std::string::npos) << outcome.log.err;
        EXPECT_EQ(test::targetDurationViolations(playlist()), std::vector<std::string>{});
        for (const auto& segment : test::playlistSegments(playlist())) {
            EXPECT_EQ(test::transportTimingFaults(out.file(segment)), std::vector<std::string>{});
        }
        const auto clock = test::clockReferences(segmentFiles());
        EXPECT_LE(clock.longestGap, 0.1);
        EXPECT_EQ(clock.faults, std::vector<std::string>{});

        // The picture covers the clock, whatever the page's own paint rate: its time stamps run
        // to the end of the run. Each slot of 1/30 s shows the newest paint; a paint that has
        // not changed is encoded only where a segment begins (twice a second).
        const double seconds = item.lastPartMs / 1000.0;
        const auto streams = test::probePlaylist(playlist());
        ASSERT_EQ(streams.count("video"), 1u);
        const auto& video = streams.at("video");
        const bool still = item.page.paint == FakePage::Paint::Static;
        EXPECT_LE(video.lastPts - video.firstPts, seconds + 0.05);
        EXPECT_GE(video.lastPts - video.firstPts, seconds - (still ? 0.55 : 0.3));
        const double distinct = still ? 1 : std::min(item.page.paintsPerSecond, 30) * seconds;
        const double keyframes = seconds * 2;
        const auto counters = test::readCounters(playlist());
        EXPECT_EQ(counters.size(), static_cast<size_t>(video.packets));
        EXPECT_GE(static_cast<double>(counters.size()), std::max(distinct, keyframes) - 3);
        EXPECT_LE(static_cast<double>(counters.size()), distinct + keyframes + 3);
        ASSERT_FALSE(counters.empty());
        for (size_t i = 1; i < counters.size(); ++i) {
            ASSERT_NE(counters[i], -1) << "frame " << i << " does not read cleanly";
            ASSERT_GE(counters[i], counters[i - 1]) << "frame " << i;
        }
        if (still) {
            EXPECT_EQ(counters.front(), counters.back()) << "a still page shows one picture";
        } else {
            // The numbers advance with the paint rate over the time the picture covers (the
            // fake paints every whole millisecond nearest below 1/rate).
            const double rate = 1000.0 / (1000 / item.page.paintsPerSecond);
            EXPECT_NEAR(counters.back() - counters.front(), rate * (video.lastPts - video.firstPts),
                        rate * 0.1 + 1);
        }
        // Segments keep their length: half a second each, the last one as long as it got.
        const auto durations = test::segmentDurations(playlist());
        for (size_t i = 0; i + 1 < durations.size(); ++i) {
            EXPECT_NEAR(durations[i], 0.5, 0.04) << "segment " << i;
        }
        if (item.page.toneHz == 0) {
            EXPECT_EQ(streams.count("audio") == 0 || streams.at("audio").packets == 0, true);
            EXPECT_FALSE(logged(outcome.log, "Audio stream detected from CEF"));
            continue;
        }
        ASSERT_EQ(streams.count("audio"), 1u);
        const auto& audio = streams.at("audio");
        EXPECT_EQ(audio.codec, "aac");
        // Sound and picture start together and the sound runs to the end of the run, but for
        // what the AAC encoder still holds.
        EXPECT_NEAR(audio.firstPts, video.firstPts, 0.05);
        EXPECT_NEAR(audio.lastPts - audio.firstPts, seconds, 0.15);
        // (Sound held back too long is silence in its place, which lowers the count.)
        if (item.page.soundHeldAtMs < 0) {
            EXPECT_NEAR(test::toneFrequency(playlist()), 440.0, 5.0);
        }
        // Each segment's sound lies beside its pictures, also where the sound came late.
        for (const auto& segment : test::playlistSegments(playlist())) {
            const auto parts = test::probePlaylist(out.file(segment));
            if (parts.count("audio") == 0 || parts.count("video") == 0) continue;
            EXPECT_NEAR(parts.at("audio").firstPts, parts.at("video").firstPts, 0.1) << segment;
        }
    }
}

// A transport stream's clock references come at least every tenth of a second (ISO/IEC
// 13818-1). A still page's picture is encoded again only where a segment begins, twice a second;
// its sound goes on between.
TEST_F(BrowserRun, AStillPageKeepsItsClockReferencesATenthOfASecondApart) {
    FakePage page;
    page.paint = FakePage::Paint::Static;
    page.toneHz = 440;
    const Outcome outcome = runPage(page, 20000);
    ASSERT_TRUE(outcome.ran) << outcome.log.err;
    const auto segments = segmentFiles();
    ASSERT_GE(segments.size(), 38u);
    const auto clock = test::clockReferences(segments);
    EXPECT_GE(clock.count, 180);  // some ten a second over the run
    EXPECT_LE(clock.longestGap, 0.1);
    EXPECT_EQ(clock.faults, std::vector<std::string>{});
    for (const auto& segment : segments) {
        EXPECT_EQ(test::transportTimingFaults(segment), std::vector<std::string>{});
    }
}

// A stopped run ends its picture and its sound together, within a picture and a frame of sound:
// a still page's picture, which is encoded again only where a segment begins, lasts to the stop,
// and sound the page has not handed over by then is silence.
TEST_F(BrowserRun, AStoppedRunEndsPictureAndSoundTogether) {
    FakePage still;
    still.paint = FakePage::Paint::Static;
    still.toneHz = 440;
    FakePage moving;
    moving.toneHz = 440;
    FakePage soundLate = moving;
    soundLate.soundHeldAtMs = 2800;
    soundLate.soundHeldForMs = 5000;
    const std::vector<std::tuple<std::string, FakePage, int64_t>> cases = {
        {"still page stopped between key frames", still, 3300},
        {"still page stopped at a key frame", still, 3000},
        {"moving page", moving, 3300},
        {"sound held back when the run stops", soundLate, 3300},
    };
    const double picture = 1.0 / 30;
    const double soundFrame = 1024.0 / 44100;
    for (const auto& [name, page, runMs] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(out.path());
        std::filesystem::create_directory(out.path());
        const Outcome outcome = runPage(page, runMs);
        ASSERT_TRUE(outcome.ran) << outcome.log.err;
        // Standard error tells the run's steps, in order, and nothing else.
        const std::vector<std::string> steps = {
            "page load (waiting for the page to arrive)",
            "first picture (waiting for the page's first picture)",
            "first segment (the first picture is encoded; its segment follows)"};
        EXPECT_EQ(test::lastMessages(outcome.log.err, 10), steps);
        EXPECT_EQ(test::countLines(outcome.log.err, "] [STEP ] "), 3);
        const auto streams = test::probePlaylist(playlist());
        ASSERT_EQ(streams.count("video"), 1u);
        ASSERT_EQ(streams.count("audio"), 1u);
        const double pictureEnd = streams.at("video").lastPts + picture;
        const double soundEnd = streams.at("audio").lastPts + soundFrame;
        EXPECT_NEAR(soundEnd, pictureEnd, picture + soundFrame);
        // The picture lasts to the stop (the page's first picture came 40 ms after the start).
        EXPECT_NEAR(pictureEnd - streams.at("video").firstPts, (runMs - 40) / 1000.0, 2 * picture);
    }
}

TEST_F(BrowserRun, PicturesOfAnotherSizeAreFittedWholeNeverStretched) {
    struct Case {
        std::string name;
        int width;
        int height;
        test::PictureExtent expected;  // in the 1280x720 frame
    };
    const std::vector<Case> cases = {
        {"the view's size", 1280, 720, {0, 0, 1279, 719}},
        {"rows taken by a bar of the browser", 1280, 664, {0, 28, 1279, 691}},
        {"narrower", 800, 600, {160, 0, 1119, 719}},
        {"odd, cut to even", 801, 601, {160, 0, 1119, 719}},
        {"larger, same shape", 1920, 1080, {0, 0, 1279, 719}},
        {"wider", 1280, 360, {0, 180, 1279, 539}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove_all(out.path());
        std::filesystem::create_directory(out.path());
        FakePage page;
        page.width = item.width;
        page.height = item.height;
        const Outcome outcome = runPage(page, 1000);
        ASSERT_TRUE(outcome.ran) << outcome.log.err;
        // The first picture already, and a later one: the rest of the frame is black.
        for (const int index : {0, 20}) {
            const auto extent = test::pictureExtent(playlist(), index);
            EXPECT_NEAR(extent.left, item.expected.left, 2) << index;
            EXPECT_NEAR(extent.top, item.expected.top, 2) << index;
            EXPECT_NEAR(extent.right, item.expected.right, 2) << index;
            EXPECT_NEAR(extent.bottom, item.expected.bottom, 2) << index;
        }
        for (const int counter : test::readCounters(playlist())) EXPECT_NE(counter, -1);
    }
}

TEST_F(BrowserRun, ReloadStartsANewPartWithFreshEncoders) {
    FakePage page;
    page.toneHz = 440;
    page.reloadsAtMs = {1000};
    const Outcome outcome = runPage(page, 2000);
    ASSERT_TRUE(outcome.ran) << outcome.log.err;
    EXPECT_EQ(test::countLines(outcome.log.out, "First real video frame encoded successfully"), 2);
    EXPECT_EQ(test::countLines(outcome.log.out, "First audio after video start"), 2);
    EXPECT_TRUE(std::filesystem::exists(out.file("part0_segment000.ts")));
    const auto segments = test::playlistSegments(playlist());
    ASSERT_FALSE(segments.empty());
    for (const auto& segment : segments) EXPECT_EQ(segment.rfind("part1_", 0), 0u) << segment;
    // The new part's encoders count from 0 again: its first frame is a key frame at time 0.
    const auto first = test::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v",
                                  "-show_entries", "packet=pts_time,flags", "-read_intervals",
                                  "%+#1", "-of", "csv=p=0", out.file("part1_segment000.ts")});
    EXPECT_NE(first.out.find(",K"), std::string::npos) << first.out;
    // The consent script ran in the first page and again in the reloaded one.
    ASSERT_EQ(outcome.record->scriptsRun.size(), 2u);
    EXPECT_EQ(outcome.record->scriptsRun[1], browser::cookieConsentScript());
    EXPECT_TRUE(outcome.record->shutDown);
}

TEST_F(BrowserRun, ScriptsRunOnlyWithJavaScriptEnabled) {
    FakePage page;
    const Outcome withScripts = runPage(page, 300, true);
    ASSERT_EQ(withScripts.record->scriptsRun.size(), 1u);
    EXPECT_NE(withScripts.record->scriptsRun[0].find("Cookie consent killer v2 initializing..."),
              std::string::npos);
    EXPECT_TRUE(
        logged(withScripts.log, "JavaScript injected: All CEF scripts from js-inject/ directory"));
    EXPECT_EQ(withScripts.record->viewportWidth, 1280);
    EXPECT_EQ(withScripts.record->viewportHeight, 720);

    const Outcome noJs = runPage(page, 300, false);
    EXPECT_TRUE(noJs.record->scriptsRun.empty());
    // Once from the input as it starts the engine, once from the page's load.
    EXPECT_EQ(test::countLines(noJs.log.out, "JavaScript injection disabled (--no-js flag)"), 2);
}

// Fault injection through the FFmpeg table: the second "hls" muxer (the one a reload asks for)
// cannot be made, and the AAC encoder is missing.
int hlsAllocations = 0;
decltype(&avformat_alloc_output_context2) realAlloc = nullptr;
int failSecondHls(AVFormatContext** context, const AVOutputFormat* format, const char* name,
                  const char* file) {
    if (name != nullptr && std::string(name) == "hls" && ++hlsAllocations == 2) {
        return AVERROR(ENOMEM);
    }
    return realAlloc(context, format, name, file);
}
decltype(&avcodec_find_encoder) realFindEncoder = nullptr;
const AVCodec* noAacEncoder(AVCodecID id) {
    return id == AV_CODEC_ID_AAC ? nullptr : realFindEncoder(id);
}

TEST_F(BrowserRun, FailuresEndTheRunWithoutSuccessOrAnEmptySegment) {
    struct Failure {
        std::string name;
        FakePage page;
        std::function<void(FFmpegContext&)> patch;
        bool initializes;
        bool segmentsListed;
        std::vector<std::string> errors;
        int64_t runMs = 3000;  // then the run is interrupted
    };
    FakePage unresolvable;
    unresolvable.loadErrorAtMs = 20;
    FakePage failsLater;
    failsLater.loadErrorAtMs = 1500;
    FakePage noEngine;
    noEngine.initializeFails = true;
    FakePage reloading;
    reloading.reloadsAtMs = {1000};
    FakePage neverLoads;  // as behind a server that takes the request and never answers
    neverLoads.loadAtMs = 3'600'000;
    const auto noSecondOutput = [](FFmpegContext& context) {
        hlsAllocations = 0;
        realAlloc = context.avformat_alloc_output_context2;
        context.avformat_alloc_output_context2 = failSecondHls;
    };
    const std::vector<Failure> failures = {
        {"page that does not load",
         unresolvable,
         {},
         true,
         false,
         {"Failed to load URL: " + pageAddress, "Error: net::ERR_NAME_NOT_RESOLVED",
          "Browser failed to load page - stopping", "Input failed before it delivered any picture",
          "Failed to process video"}},
        {"page that fails after a while",
         failsLater,
         {},
         true,
         true,
         {"Browser failed to load page - stopping", "Input failed after ",
          "Failed to process video"}},
        {"engine that does not start",
         noEngine,
         {},
         false,
         false,
         {"Failed to create browser backend", "Failed to open input source",
          "Failed to open input file"}},
        {"output that cannot be rebuilt on a reload",
         reloading,
         noSecondOutput,
         true,
         false,
         {"Failed to allocate output context", "Failed to recreate HLS output",
          "Failed to reset output muxer on page reload",
          "HLS output was lost while the input restarted", "Failed to process video"}},
        {"page whose first load does not finish in time",
         neverLoads,
         {},
         true,
         false,
         {"Page did not arrive within 30 s - stopping: " + pageAddress,
          "Input failed before it delivered any picture", "Failed to process video"},
         60000},
    };
    for (const auto& item : failures) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove_all(out.path());
        std::filesystem::create_directory(out.path());
        const Outcome outcome = runPage(item.page, item.runMs, true, item.patch);
        EXPECT_EQ(outcome.initialized, item.initializes);
        EXPECT_FALSE(outcome.ran);
        for (const auto& error : item.errors) {
            EXPECT_NE(outcome.log.err.find("[ERROR] " + error), std::string::npos)
                << error << "\n"
                << outcome.log.err;
        }
        EXPECT_FALSE(logged(outcome.log, "HLS generated successfully"));
        EXPECT_EQ(test::playlistSegments(playlist()).empty(), !item.segmentsListed)
            << test::readFile(playlist());
        for (const auto& segment : test::playlistSegments(playlist())) {
            EXPECT_TRUE(test::probeReads(out.file(segment))) << segment;
        }
    }
}

TEST_F(BrowserRun, AFirstLoadThatFinishesWithinTheLimitIsWaitedFor) {
    FakePage slow;
    slow.loadAtMs = 29'500;
    const Outcome outcome = runPage(slow, 31'000);
    EXPECT_TRUE(outcome.ran) << outcome.log.err;
    EXPECT_FALSE(logged(outcome.log, "did not arrive"));
    EXPECT_FALSE(test::playlistSegments(playlist()).empty());
}

// The limit is for a page that never comes: one that has come is kept however long the rest of
// its load takes (an image that never loads, a script that never ends).
TEST_F(BrowserRun, APageThatHasArrivedIsKeptPastTheFirstLoadLimit) {
    constexpr int64_t never = 3'600'000;
    struct Case {
        std::string name;
        FakePage page;
        bool pictures;
    };
    FakePage paints;
    paints.arriveAtMs = 40;
    paints.loadAtMs = never;
    FakePage nothingPaintedYet = paints;
    nothingPaintedYet.firstPaintAtMs = never;
    FakePage untold = paints;
    untold.announcesArrival = false;
    FakePage still = paints;
    still.paint = FakePage::Paint::Static;
    const std::vector<Case> cases = {
        {"its document has come and it paints", paints, true},
        {"its document has come and it stands still", still, true},
        {"its document has come, nothing painted yet", nothingPaintedYet, false},
        {"it paints, its document's coming untold", untold, true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove_all(out.path());
        std::filesystem::create_directory(out.path());
        const Outcome outcome = runPage(item.page, 33'000);
        EXPECT_TRUE(outcome.ran) << outcome.log.err;
        EXPECT_FALSE(logged(outcome.log, "did not arrive")) << outcome.log.err;
        EXPECT_EQ(logged(outcome.log, "Page arrived: its document is being shown"),
                  item.page.announcesArrival);
        const auto segments = test::playlistSegments(playlist());
        EXPECT_EQ(!segments.empty(), item.pictures) << test::readFile(playlist());
        if (item.pictures) {
            // The pictures keep their pace past the limit, a still page's on the time stamps.
            const auto streams = test::probePlaylist(playlist());
            ASSERT_EQ(streams.count("video"), 1u);
            EXPECT_GT(streams.at("video").lastPts, 31.0);
        }
    }
}

TEST_F(BrowserRun, NoSoundIsGatheredWithoutAnAudioEncoder) {
    FakePage page;
    page.toneHz = 440;
    const Outcome outcome = runPage(page, 2000, true, [](FFmpegContext& context) {
        realFindEncoder = context.avcodec_find_encoder;
        context.avcodec_find_encoder = noAacEncoder;
    });
    ASSERT_TRUE(outcome.ran) << outcome.log.err;
    EXPECT_TRUE(logged(outcome.log, "Failed to setup audio encoder - stream will have no audio"));
    EXPECT_EQ(outcome.pendingAudio, 0u);
    const auto streams = test::probePlaylist(playlist());
    EXPECT_EQ(streams.count("video"), 1u);
    EXPECT_EQ(streams.count("audio"), 0u);
}

TEST_F(BrowserRun, InterruptBeforeThePageHasLoadedEndsCleanlyWithoutEntries) {
    FakePage slow;
    slow.loadAtMs = 5000;
    const Outcome outcome = runPage(slow, 1000);
    EXPECT_TRUE(outcome.ran) << outcome.log.err;
    EXPECT_TRUE(logged(outcome.log, "No media was written: the playlist ends without entries"));
    // The five preliminary lines and the end: a valid playlist that lists nothing and ends.
    const auto lines = test::lines(test::readFile(playlist()));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.back(), "#EXT-X-ENDLIST");
}

}  // namespace
}  // namespace parvolet
