// The synthetic cameras through the capture routines: listed only when enabled, opened, read,
// closed and reopened, with each fault of the control file reaching the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/linux/capture/capture.h"
#include "platform/linux/capture/test_pattern.h"
#include "tests/capture/frame_probe.h"
#include "tests/support/synthetic_devices/synthetic_devices.h"
#include "tests/support/wait/poll_until.h"

namespace {

namespace capture = platform::capture;
using trevanik::testing::FrameProbe;
using trevanik::testing::SyntheticDevices;
using namespace std::chrono_literals;

// Returns the names listCamera reports and frees the list; a failed listing counts as a test
// failure, but whatever the list holds is still returned.
std::vector<std::string> listed() {
    capture::deviceNameList list;
    const char* reason = nullptr;
    EXPECT_EQ(capture::listCamera(&list, &reason), 0);
    std::vector<std::string> names;
    for (int i = 0; i < list.num; ++i) names.emplace_back(capture::getName(&list, i));
    capture::freeCameraList(&list, &reason);
    return names;
}

// A camera as the driver keeps it while recording.
struct Recording {
    // The buffer has room for 2 bytes per pixel, more than the 1.5 of the I420 image the probe
    // reads from it.
    Recording(const std::string& name, int w, int h) : buf(std::size_t(2) * w * h) {
        cam.name = name;
        cam.width = w;
        cam.height = h;
        cam.buf = buf.data();
    }
    capture::cameraHandle cam;
    std::vector<std::uint8_t> buf;
};

TEST(SyntheticCamera, ListedOnlyWhenEnabled) {
    auto has = [](const std::vector<std::string>& names) {
        return std::find(names.begin(), names.end(), "Synthetic Camera") != names.end();
    };
    ::unsetenv(platform::synthetic::kEnvironmentVariable);
    EXPECT_FALSE(has(listed()));
    ::setenv(platform::synthetic::kEnvironmentVariable, "0", 1);
    EXPECT_FALSE(has(listed()));
    ::unsetenv(platform::synthetic::kEnvironmentVariable);
    SyntheticDevices on;
    const auto names = listed();
    EXPECT_TRUE(has(names));
    // Besides the plain camera, each fault mode has its own listed variant.
    for (const char* name : {"Synthetic Camera (stall)", "Synthetic Camera (silent)",
                             "Synthetic Camera (fail-open)", "Synthetic Camera (fail-record)"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

TEST(SyntheticCamera, DeliversTheMovingPatternAndStopsWhenFreed) {
    SyntheticDevices on;
    // At 100 frames per second, four frames come well within the 5 s wait.
    on.control("Synthetic Camera: fps=100\n");
    // The second round shows that freeCamera leaves the same camera able to open again.
    for (int round = 0; round < 2; ++round) {  // the same camera opens again after a close
        SCOPED_TRACE(round);
        Recording r("Synthetic Camera", 320, 240);
        FrameProbe probe(r.cam);
        const char* reason = nullptr;
        ASSERT_EQ(capture::listResolution(&r.cam, &reason), 0);
        // Five properties are listed, and the one at index 3 must be NV12.
        ASSERT_EQ(r.cam.numProps, 5);
        EXPECT_EQ(capture::getProp(&r.cam, 3)->fcc, capture::kFourccNV12);
        ASSERT_EQ(capture::openCamera(&r.cam, &reason), 0) << reason;
        ASSERT_TRUE(probe.waitFrames(4, 5s));
        capture::freeCamera(&r.cam);
        const std::size_t frames = probe.count();
        // For 30 ms, three frame periods at 100 fps, no further frame may arrive after freeCamera.
        EXPECT_TRUE(trevanik::testing::holdsThroughout(
            30ms, [&] { return probe.count() == frames; },
            "no frame after freeCamera, for 30 ms,"));
        // freeCamera clears both the stream and the property count.
        EXPECT_EQ(r.cam.stream, nullptr);
        EXPECT_EQ(r.cam.numProps, 0);

        // Counters run 0, 1, 2, ... and the box moves.
        for (std::size_t i = 0; i < 4; ++i) {
            // The counter drawn into each frame must run 0 to 3, so no frame was dropped or
            // repeated.
            EXPECT_EQ(capture::readFrameCounter(probe.frame(i).data(), 320, 320, 240), i);
        }
        EXPECT_NE(probe.frame(1), probe.frame(2));
    }
}

TEST(SyntheticCamera, FaultsReachTheCaller) {
    SyntheticDevices on;
    struct Case {
        const char* name;
        int listResult;
        const char* listReason;
        int openResult;
        const char* openReason;
    };
    // fail-open fails at listing with kFailedToGetConfig, fail-record lists but fails at open with
    // kFailedToBuildGraph, and an unknown name fails at listing.
    const Case cases[] = {
        {"Synthetic Camera (fail-open)", 1, capture::kFailedToGetConfig, 1, nullptr},
        {"Synthetic Camera (fail-record)", 0, nullptr, 1, capture::kFailedToBuildGraph},
        {"No Such Camera", 1, "", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording r(c.name, 640, 480);
        const char* reason = nullptr;
        EXPECT_EQ(capture::listResolution(&r.cam, &reason), c.listResult);
        if (c.listReason) {
            EXPECT_STREQ(reason, c.listReason);
        }
        // Open is tried only for cases whose listing succeeded.
        if (c.listResult != 0) continue;
        reason = nullptr;
        EXPECT_EQ(capture::openCamera(&r.cam, &reason), c.openResult);
        EXPECT_STREQ(reason, c.openReason);
        // A failed open leaves no stream behind.
        EXPECT_EQ(r.cam.stream, nullptr);
        capture::freeCamera(&r.cam);
    }
    // A size that no uncompressed format offers cannot be connected.
    Recording r("Synthetic Camera", 800, 600);
    const char* reason = nullptr;
    ASSERT_EQ(capture::listResolution(&r.cam, &reason), 0);
    // Listing succeeds at 800x600; only the open fails.
    EXPECT_EQ(capture::openCamera(&r.cam, &reason), 1);
    EXPECT_STREQ(reason, capture::kFailedToConnectFilters);
}

// The control file is read at every open: one camera stalls in one recording and is healthy in
// the next, without restarting anything.
TEST(SyntheticCamera, ControlFileChangesBehaviourBetweenOpens) {
    SyntheticDevices on;
    struct Case {
        const char* control;
        std::size_t expectAtLeast;
        std::size_t expectAtMost;  // after waiting well beyond a stall
    };
    // stall-after=3 must give exactly three frames and silent none; the healthy line, read past a
    // comment line, must give at least eight, with 1000 as a loose bound.
    const Case cases[] = {
        {"Synthetic Camera: stall-after=3 fps=100\n", 3, 3},
        {"Synthetic Camera: silent\n", 0, 0},
        {"# healthy again\nSynthetic Camera: fps=100\n", 8, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        on.control(c.control);
        Recording r("Synthetic Camera", 320, 240);
        FrameProbe probe(r.cam);
        const char* reason = nullptr;
        ASSERT_EQ(capture::listResolution(&r.cam, &reason), 0);
        ASSERT_EQ(capture::openCamera(&r.cam, &reason), 0);
        // For the silent case this asks for zero frames, so it succeeds at once.
        EXPECT_TRUE(probe.waitFrames(c.expectAtLeast, 5s));
        // Nothing beyond a stall within ten frame periods.
        EXPECT_TRUE(trevanik::testing::holdsThroughout(
            100ms, [&] { return probe.count() <= c.expectAtMost; },
            "at most the frames before the stall, for 100 ms,"));
        capture::freeCamera(&r.cam);
        // Counts are checked again after freeCamera, so frames that arrive during teardown must
        // also stay within the bounds.
        EXPECT_GE(probe.count(), c.expectAtLeast);
        EXPECT_LE(probe.count(), c.expectAtMost);
    }
}

TEST(SyntheticCamera, ControlLinesAndWords) {
    using platform::synthetic::Mode;
    const std::string text =
        "# comment\n"
        "Synthetic Camera: stall-after=5\n"
        "Other: silent\n"
        "  Synthetic Camera :  fps=60 stall-after=7  \n";
    // The later line for the same camera wins even with spaces around its name and colon, and its
    // words come back trimmed.
    EXPECT_EQ(platform::synthetic::controlWords(text, "Synthetic Camera"), "fps=60 stall-after=7");
    // A camera with no line gives nullopt.
    EXPECT_EQ(platform::synthetic::controlWords(text, "Missing"), std::nullopt);

    struct Case {
        const char* words;
        Mode mode;
        int stallAfter, fps, tone;
        const char* error;
    };
    // Defaults are 30 fps, a 440 Hz tone and stallAfter 0; fps=0 counts as an unknown word and
    // leaves fps at 30, and every unknown word is collected into error, comma-separated, while
    // known words still apply.
    const Case cases[] = {
        {"healthy", Mode::Healthy, 0, 30, 440, ""},
        {"stall-after=7 fps=60", Mode::StallAfter, 7, 60, 440, ""},
        {"fail-open", Mode::FailOpen, 0, 30, 440, ""},
        {"fail-record tone=1000", Mode::FailRecord, 0, 30, 1000, ""},
        {"silent fps=0 loud", Mode::Silent, 0, 30, 440,
         "unknown word \"fps=0\", unknown word \"loud\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        std::string error;
        const auto b = platform::synthetic::parseWords(c.words, {}, error);
        EXPECT_EQ(b.mode, c.mode);
        EXPECT_EQ(b.stallAfter, c.stallAfter);
        EXPECT_EQ(b.fps, c.fps);
        EXPECT_EQ(b.toneHz, c.tone);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
