// The per-frame conversion of captured buffers into I420, told apart by length alone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/capture/buffer_convert.h"
#include "platform/linux/capture/test_pattern.h"
#include "tests/capture/frame_probe.h"

namespace {

using platform::capture::cameraHandle;
using platform::capture::deliverBuffer;
using trevanik::testing::FrameProbe;

// A camera record with the driver's buffer of 2 x w x h bytes, filled with a marker.
struct Camera {
    Camera(int w, int h) : buf(std::size_t(2) * w * h, 0xEE) {
        cam.width = w;
        cam.height = h;
        cam.buf = buf.data();
    }
    cameraHandle cam;
    std::vector<std::uint8_t> buf;
};

// A buffer of exactly `length` bytes on the heap, so that reading past it is caught by the
// address sanitizer.
std::unique_ptr<std::uint8_t[]> bytes(std::size_t length, std::uint8_t value) {
    auto p = std::make_unique<std::uint8_t[]>(length);
    std::memset(p.get(), value, length);
    return p;
}

TEST(BufferConvert, LengthDecidesTheFormat) {
    struct Case {
        std::size_t length;
        const char* expected;  // "NV12", "YUY2" or the dropped line
    };
    const Case cases[] = {
        {460800, "NV12"},
        {460810, "NV12"},
        {460790, "NV12"},  // up to 10 bytes short: converted as far as it goes
        {614400, "YUY2"},
        {614390, "YUY2"},
        {614410, "YUY2"},
        {460811, "Unexpected buffer size: 460811 (expected NV12=460800 or YUY2=614400)\n"},
        {921600, "Unexpected buffer size: 921600 (expected NV12=460800 or YUY2=614400)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Camera camera(640, 480);
        FrameProbe probe(camera.cam);
        // Y 50 throughout; in NV12 the chroma bytes are 50 too, in YUY2 they alternate 50/50.
        auto data = bytes(c.length, 50);
        testing::internal::CaptureStderr();
        deliverBuffer(&camera.cam, data.get(), c.length);
        const std::string err = testing::internal::GetCapturedStderr();
        if (std::string(c.expected).size() == 4) {
            EXPECT_EQ(err, "");
            ASSERT_EQ(probe.count(), 1u);
            EXPECT_EQ(probe.frame(0)[0], 50);
            EXPECT_EQ(probe.frame(0)[640 * 480], 50);  // first Cb sample
        } else {
            EXPECT_EQ(err, c.expected);
            EXPECT_EQ(probe.count(), 0u);
        }
    }
}

TEST(BufferConvert, Yuy2AveragesChromaOfTwoRows) {
    // Large enough that the YUY2 length is not within reach of the NV12 one.
    const int w = 32, h = 16;
    Camera camera(w, h);
    FrameProbe probe(camera.cam);
    std::vector<std::uint8_t> yuy2(std::size_t(2) * w * h, 0);
    // Rows 0 and 1 begin with the groups (10, 100, 20, 200) and (30, 110, 40, 210).
    const std::uint8_t row0[] = {10, 100, 20, 200, 11, 1, 12, 3};
    const std::uint8_t row1[] = {30, 110, 40, 210, 13, 2, 14, 6};
    std::memcpy(yuy2.data(), row0, sizeof row0);
    std::memcpy(yuy2.data() + 2 * w, row1, sizeof row1);
    deliverBuffer(&camera.cam, yuy2.data(), yuy2.size());
    ASSERT_EQ(probe.count(), 1u);
    const auto frame = probe.frame(0);
    const std::uint8_t* y = frame.data();
    const std::uint8_t* cb = y + w * h;
    const std::uint8_t* cr = cb + w * h / 4;
    EXPECT_EQ(std::vector<int>({y[0], y[1], y[2], y[3]}), std::vector<int>({10, 20, 11, 12}));
    EXPECT_EQ(std::vector<int>({y[w], y[w + 1], y[w + 2], y[w + 3]}),
              std::vector<int>({30, 40, 13, 14}));
    EXPECT_EQ(std::vector<int>({cb[0], cr[0]}), std::vector<int>({105, 205}));
    // The mean of the two rows without its fraction: (1 + 2) >> 1 and (3 + 6) >> 1.
    EXPECT_EQ(std::vector<int>({cb[1], cr[1]}), std::vector<int>({1, 4}));
}

TEST(BufferConvert, Nv12SplitsInterleavedChroma) {
    Camera camera(2, 2);
    FrameProbe probe(camera.cam);
    const std::vector<std::uint8_t> nv12 = {1, 2, 3, 4, 5, 6};
    deliverBuffer(&camera.cam, nv12.data(), nv12.size());
    ASSERT_EQ(probe.count(), 1u);
    EXPECT_EQ(probe.frame(0), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(BufferConvert, TinyFramesOfYuy2SizeCountAsNv12) {
    // 4 x 4: NV12 24 bytes, YUY2 32 bytes, within 10 of each other; NV12 is tested first.
    Camera camera(4, 4);
    FrameProbe probe(camera.cam);
    std::vector<std::uint8_t> data(32);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i);
    deliverBuffer(&camera.cam, data.data(), data.size());
    ASSERT_EQ(probe.count(), 1u);
    const auto frame = probe.frame(0);
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 16),
              std::vector<std::uint8_t>(data.begin(), data.begin() + 16));
    EXPECT_EQ(frame[16], 16);  // Cb[0] = source[n]
    EXPECT_EQ(frame[20], 17);  // Cr[0] = source[n + 1]
}

TEST(BufferConvert, ShortBuffersAreNeverReadPastTheirEnd) {
    const int w = 64, h = 48;
    for (std::size_t length : {std::size_t(w * h * 3 / 2 - 10), std::size_t(w * h * 2 - 10)}) {
        SCOPED_TRACE(length);
        Camera camera(w, h);
        FrameProbe probe(camera.cam);
        auto data = bytes(length, 77);
        deliverBuffer(&camera.cam, data.get(), length);
        ASSERT_EQ(probe.count(), 1u);
        EXPECT_EQ(probe.frame(0)[0], 77);
        // Nothing written beyond the I420 image.
        EXPECT_EQ(camera.buf[std::size_t(w) * h * 3 / 2], 0xEE);
    }
}

TEST(BufferConvert, PackedTestPatternConvertsBackToItsI420Form) {
    const int w = 320, h = 240;
    platform::capture::TestPattern pattern(w, h);
    std::vector<std::uint8_t> i420(std::size_t(w) * h * 3 / 2);
    pattern.drawI420(1234, i420.data());
    for (const bool nv12 : {false, true}) {
        SCOPED_TRACE(nv12 ? "NV12" : "YUY2");
        std::vector<std::uint8_t> packed(nv12 ? i420.size() : std::size_t(w) * h * 2);
        nv12 ? pattern.drawNV12(1234, packed.data()) : pattern.drawYUY2(1234, packed.data());
        Camera camera(w, h);
        FrameProbe probe(camera.cam);
        deliverBuffer(&camera.cam, packed.data(), packed.size());
        ASSERT_EQ(probe.count(), 1u);
        EXPECT_EQ(probe.frame(0), i420);
        EXPECT_EQ(platform::capture::readFrameCounter(probe.frame(0).data(), w, w, h), 1234);
    }
}

}  // namespace
