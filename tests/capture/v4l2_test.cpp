// The V4L2 side of the capture routines, against a fake device behind the system-call seam, and
// the real enumeration on a machine without cameras.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/linux/capture/capture.h"
#include "platform/linux/capture/test_pattern.h"
#include "platform/linux/capture/v4l2.h"
#include "tests/capture/fake_v4l2.h"
#include "tests/capture/frame_probe.h"

namespace {

namespace capture = platform::capture;
namespace v4l2 = platform::capture::v4l2;
using trevanik::testing::FakeV4l2;
using trevanik::testing::FrameProbe;
using namespace std::chrono_literals;

// Tests the V4L2 capture layer against FakeV4l2, which answers the system calls for a list of
// described nodes and records each call as a text entry, so a test can check both the results and
// the order of ioctls. Each node gives a path, a card name, capability bits and, per pixel format,
// a size list. The trailing true on a format marks its two sizes as a range. The tests cover
// format mapping, listing, capability reading, stream setup and teardown, and finally the real
// enumeration against /dev. Most tests end by checking that openCount() is back to 0, which shows
// that every descriptor the code opened was closed again.
constexpr std::uint32_t kCapture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;

// Builds a node with MJPEG and YUYV at two fixed sizes each, and NV12 as a range from 160x120 to
// 1920x1080. Path and card can be overridden so that several such nodes can share one fake.
FakeV4l2::Node webcam(std::string path = "/dev/video0", std::string card = "Webcam C270") {
    return {std::move(path),
            std::move(card),
            kCapture,
            {{V4L2_PIX_FMT_MJPEG, {{1280, 720}, {640, 480}}},
             {V4L2_PIX_FMT_YUYV, {{1280, 720}, {640, 480}}},
             {V4L2_PIX_FMT_NV12, {{160, 120}, {1920, 1080}}, true}}};
}

TEST(V4l2, FormatsMapToTheCapabilityFourccs) {
    struct Case {
        std::uint32_t pixelFormat, fcc;
    };
    const Case cases[] = {
        {V4L2_PIX_FMT_YUYV, capture::kFourccYUY2},   {V4L2_PIX_FMT_NV12, capture::kFourccNV12},
        {V4L2_PIX_FMT_YUV420, capture::kFourccI420}, {V4L2_PIX_FMT_MJPEG, capture::kFourccMJPG},
        {V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_RGB24},
    };
    // fourccOf passes unmapped codes through unchanged, so RGB24 keeps its V4L2 value rather than
    // turning into 0.
    for (const auto& c : cases) EXPECT_EQ(v4l2::fourccOf(c.pixelFormat), c.fcc);
    EXPECT_EQ(capture::kFourccYUY2, 0x32595559u);
    EXPECT_EQ(capture::kFourccNV12, 0x3231564Eu);
    // Only the two formats the conversion understands are ever asked for.
    EXPECT_EQ(v4l2::pixelFormatOf(capture::kFourccYUY2), V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(v4l2::pixelFormatOf(capture::kFourccNV12), V4L2_PIX_FMT_NV12);
    // The mapping is one-way for I420 and MJPG: fourccOf accepts their V4L2 codes, but
    // pixelFormatOf gives 0 for them.
    EXPECT_EQ(v4l2::pixelFormatOf(capture::kFourccI420), 0u);
    EXPECT_EQ(v4l2::pixelFormatOf(capture::kFourccMJPG), 0u);
}

// Of five nodes, only video0 and video4 are kept. video1 has metadata capture but no video
// capture, video2 is an output, and video3 is marked by its trailing true. The same card name on
// video0 and video1 does not merge or drop either entry.
TEST(V4l2, ListsOnlyNodesThatCaptureVideo) {
    FakeV4l2 fake({webcam("/dev/video0", "Webcam C270"),
                   {"/dev/video1", "Webcam C270", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, {}},
                   {"/dev/video2", "Encoder", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, {}},
                   {"/dev/video3", "Locked", kCapture, {}, true},
                   webcam("/dev/video4", "Capture Card")});
    std::vector<v4l2::Device> devices;
    ASSERT_TRUE(v4l2::listDevices(fake, devices));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].path, "/dev/video0");
    EXPECT_EQ(devices[0].name, "Webcam C270");
    EXPECT_EQ(devices[1].name, "Capture Card");
    // Listing opens nodes to query them; a count of 0 means each one was closed again.
    EXPECT_EQ(fake.openCount(), 0);
}

TEST(V4l2, CapabilitiesListEveryFormatAndSize) {
    FakeV4l2 fake({webcam()});
    std::vector<capture::resolutionEntry> caps;
    const char* reason = nullptr;
    // A return of 0 means success. Entries follow the fake's format order, and within each format
    // its size order.
    ASSERT_EQ(v4l2::readCapabilities(fake, "/dev/video0", caps, &reason), 0);
    std::vector<std::tuple<int, int, std::uint32_t>> got;
    for (const auto& e : caps) got.emplace_back(e.width, e.height, e.fcc);
    const std::vector<std::tuple<int, int, std::uint32_t>> expected = {
        {1280, 720, capture::kFourccMJPG},
        {640, 480, capture::kFourccMJPG},
        {1280, 720, capture::kFourccYUY2},
        {640, 480, capture::kFourccYUY2},
        // A range offers the common sizes inside it, then its largest.
        {320, 240, capture::kFourccNV12},
        {640, 480, capture::kFourccNV12},
        {1280, 720, capture::kFourccNV12},
        {1920, 1080, capture::kFourccNV12}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(fake.openCount(), 0);
}

// Each failure returns 1 and leaves caps empty, and the two causes give different reasons. A
// failing format enumeration gives kFailedToGetConfig, and a failing open gives
// kFailedToBindDevice.
TEST(V4l2, CapabilityFailuresGiveTheirReasons) {
    auto broken = webcam("/dev/video1");
    broken.enumFails = true;
    auto locked = webcam("/dev/video2");
    locked.openFails = true;
    FakeV4l2 fake({broken, locked});
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/video1", capture::kFailedToGetConfig},
        {"/dev/video2", capture::kFailedToBindDevice},
    };
    for (const auto& [path, expected] : cases) {
        std::vector<capture::resolutionEntry> caps;
        const char* reason = nullptr;
        EXPECT_EQ(v4l2::readCapabilities(fake, path, caps, &reason), 1);
        EXPECT_STREQ(reason, expected);
        EXPECT_TRUE(caps.empty());
    }
}

// Reads a node's capabilities and records a test failure unless the read returns 0.
std::vector<capture::resolutionEntry> capsOf(FakeV4l2& fake, const std::string& path) {
    std::vector<capture::resolutionEntry> caps;
    const char* reason = nullptr;
    EXPECT_EQ(v4l2::readCapabilities(fake, path, caps, &reason), 0);
    return caps;
}

// A device left by its last user at 1280x720 MJPEG is set to the recording's size and to a
// format the conversion understands before it streams, and its frames come through converted.
TEST(V4l2, StreamingSetsTheRecordingFormatFirst) {
    FakeV4l2 fake({webcam()});
    const auto caps = capsOf(fake, "/dev/video0");
    capture::cameraHandle cam;
    cam.width = 640;
    cam.height = 480;
    // Two bytes per pixel, the YUY2 frame size that the converted frames are written into.
    std::vector<std::uint8_t> buf(640 * 480 * 2);
    cam.buf = buf.data();
    FrameProbe probe(cam);

    const char* reason = nullptr;
    auto stream = v4l2::startStream(fake, "/dev/video0", caps, &cam, &reason);
    ASSERT_NE(stream, nullptr) << reason;
    // The fake starts at MJPEG, but after setup it holds 640x480 YUYV, one of the two formats that
    // pixelFormatOf maps.
    EXPECT_EQ(fake.width, 640u);
    EXPECT_EQ(fake.height, 480u);
    EXPECT_EQ(fake.pixelFormat, std::uint32_t(V4L2_PIX_FMT_YUYV));
    const auto calls = fake.calls();
    // Finding both entries and comparing the iterators shows that S_FMT comes before STREAMON in
    // the call log.
    const auto sfmt = std::find(calls.begin(), calls.end(), "S_FMT 640x480 YUYV");
    const auto streamon = std::find(calls.begin(), calls.end(), "STREAMON");
    ASSERT_NE(sfmt, calls.end());
    ASSERT_NE(streamon, calls.end());
    EXPECT_LT(sfmt, streamon);

    capture::TestPattern pattern(640, 480);
    std::vector<std::uint8_t> yuy2(640 * 480 * 2);
    for (std::uint32_t n = 0; n < 3; ++n) {
        // Each frame carries the counter value 100 + n drawn by TestPattern. Waiting for n + 1
        // frames before sending the next keeps each capture matched to one delivery.
        pattern.drawYUY2(100 + n, yuy2.data());
        ASSERT_TRUE(fake.capture(yuy2));
        ASSERT_TRUE(probe.waitFrames(n + 1, 5s));
    }
    for (std::uint32_t n = 0; n < 3; ++n) {
        // Reading the counters back as 100, 101 and 102 shows that the frames arrive in order and
        // that the conversion keeps their content.
        EXPECT_EQ(capture::readFrameCounter(probe.frame(n).data(), 640, 640, 480), 100 + n);
    }

    // Destroying the stream unmaps four buffers, sends STREAMOFF, releases the buffers with
    // REQBUFS 0 and closes the node.
    stream.reset();
    const auto after = fake.calls();
    EXPECT_EQ(std::count(after.begin(), after.end(), "munmap"), 4);
    EXPECT_NE(std::find(after.begin(), after.end(), "STREAMOFF"), after.end());
    EXPECT_NE(std::find(after.begin(), after.end(), "REQBUFS 0"), after.end());
    EXPECT_EQ(fake.openCount(), 0);
    // No callback once the stream is gone.
    EXPECT_FALSE(fake.capture(yuy2));
    EXPECT_EQ(probe.count(), 3u);
}

TEST(V4l2, AStreamThatCannotBeSetUpLeavesNothingBehind) {
    auto adjusts = webcam();
    // adjustsSize makes the fake answer S_FMT with a different size than the one asked for.
    adjusts.adjustsSize = true;
    FakeV4l2 fake({adjusts});
    const auto caps = capsOf(fake, "/dev/video0");
    struct Case {
        int width, height;
    };
    // 640x480 is refused by the device (it answers another size); 800x600 is not offered
    // uncompressed at all.
    for (const Case c : {Case{640, 480}, Case{800, 600}}) {
        capture::cameraHandle cam;
        cam.width = c.width;
        cam.height = c.height;
        const char* reason = nullptr;
        EXPECT_EQ(v4l2::startStream(fake, "/dev/video0", caps, &cam, &reason), nullptr);
        // Both refusals give the same reason, kFailedToConnectFilters.
        EXPECT_STREQ(reason, capture::kFailedToConnectFilters);
    }
    const auto calls = fake.calls();
    // No STREAMON is sent and no descriptor stays open after either failed setup.
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "STREAMON"), calls.end());
    EXPECT_EQ(fake.openCount(), 0);
}

// This machine has no camera: the real enumeration answers with an empty list, not a failure.
TEST(V4l2, RealEnumerationWithoutCamerasIsEmpty) {
    bool anyNode = false;
    for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
        // rfind with position 0 is a prefix test, so any /dev entry whose name starts with "video"
        // counts as a node.
        anyNode = anyNode || entry.path().filename().string().rfind("video", 0) == 0;
    }
    if (anyNode) GTEST_SKIP() << "this machine has /dev/video nodes";
    ::unsetenv("TREVANIK_SYNTHETIC_DEVICES");
    capture::deviceNameList list;
    const char* reason = nullptr;
    // With no nodes, listCamera succeeds (returns 0) with num 0, while freeCameraList on that
    // empty list returns 1.
    ASSERT_EQ(capture::listCamera(&list, &reason), 0);
    EXPECT_EQ(list.num, 0);
    EXPECT_EQ(capture::freeCameraList(&list, &reason), 1);

    capture::cameraHandle cam;
    cam.name = "Webcam C270";
    reason = nullptr;
    // Looking up a name that no device has returns 1, and the reason is set to an empty string
    // rather than left null.
    EXPECT_EQ(capture::listResolution(&cam, &reason), 1);
    EXPECT_STREQ(reason, "");  // not found: no reason text
}

}  // namespace
