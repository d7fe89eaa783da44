/*
 * Tests constraint matching and printing in prop: FitnessDistance scores a Media set against
 * MediaConstraints and returns false when a constraint rejects the set, with 0 as a perfect fit.
 * String renders both types field by field, and MergeConstraints followed by Merge combines wishes
 * with device values.
 */
#include "sorvane/pkg/prop/prop.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sorvane::prop {
namespace {

using namespace std::chrono_literals;

// Only the device id, size and frame rate are set; a rate of 0 means the set states no rate, which
// the frame-rate test relies on.
Media videoSet(std::int64_t w, std::int64_t h, float rate = 0, std::string id = "") {
    Media m;
    m.DeviceID = std::move(id);
    m.Width = w;
    m.Height = h;
    m.FrameRate = rate;
    return m;
}

TEST(FitnessDistance, Table) {
    struct Case {
        const char* name;
        MediaConstraints c;
        Media m;
        double want;
    };
    MediaConstraints size640;
    size640.Width = Int(640);
    size640.Height = Int(480);
    MediaConstraints device;
    device.DeviceID = String("cam-1");
    MediaConstraints none;
    MediaConstraints audio;
    audio.ChannelCount = Int(2);
    audio.SampleRate = Int(48000);
    MediaConstraints zeroWish;
    zeroWish.Width = Int(0);
    Media stereo;
    stereo.ChannelCount = 1;
    stereo.SampleRate = 44100;
    // Each wanted value sums, over the ideal constraints, the difference divided by the larger of
    // value and wish. So 640x480 against 1280x720 gives 640/1280 + 240/720 = 0.5 + 1/3, against
    // 1920x1080 it gives 1280/1920 + 600/1080, and 48000 against 44100 gives 3900/48000. A
    // differing device id adds 1, and a wish of 0 against 0 scores 0 rather than dividing by zero.
    const Case cases[] = {
        {"640x480 wish against 1280x720", size640, videoSet(1280, 720), 0.5 + 1.0 / 3},
        {"640x480 wish against 640x480", size640, videoSet(640, 480), 0},
        {"wish 640x480 against 1920x1080", size640, videoSet(1920, 1080), 2.0 / 3 + 5.0 / 9},
        {"other device id adds 1", device, videoSet(640, 480, 0, "cam-2"), 1},
        {"same device id adds 0", device, videoSet(640, 480, 0, "cam-1"), 0},
        {"no constraint", none, videoSet(1, 1), 0},
        {"audio 2ch 48k against 1ch 44.1k", audio, stereo, 0.5 + 3900.0 / 48000},
        {"zero wish against zero value is a perfect fit", zeroWish, videoSet(0, 0), 0},
    };
    for (const auto& c : cases) {
        auto [d, ok] = c.c.FitnessDistance(c.m);
        EXPECT_TRUE(ok) << c.name;
        EXPECT_NEAR(d, c.want, 1e-9) << c.name;
    }
}

// A frame-rate wish that no rate satisfies.
class RejectAnyRate final : public FloatConstraint {
  public:
    std::pair<double, bool> Compare(const float&) const override { return {0, false}; }
    std::pair<float, bool> Value() const override { return {30, true}; }
    std::string String() const override { return "30 (exact)"; }
};

// With rate 0 only the width counts, 640 against 1280 giving 0.5; with rate 30 the rejection
// yields false and a distance of 0.
TEST(FitnessDistance, FrameRateIsComparedOnlyWhenTheSetHasOne) {
    MediaConstraints c;
    c.Width = Int(640);
    c.FrameRate = std::make_shared<RejectAnyRate>();
    auto [d0, ok0] = c.FitnessDistance(videoSet(1280, 480, 0));
    EXPECT_TRUE(ok0);
    EXPECT_NEAR(d0, 0.5, 1e-9);
    auto [d30, ok30] = c.FitnessDistance(videoSet(640, 480, 30));
    EXPECT_FALSE(ok30);
    EXPECT_EQ(d30, 0);
}

// Every field prints in a fixed order, zeros and false included, with durations in their own unit
// such as 0s and 20ms.
TEST(Media, PrintedForm) {
    Media m = videoSet(640, 480, 29.97f, "id-1");
    m.FrameFormat = "I420";
    m.Latency = 20ms;
    m.IsInterleaved = true;
    EXPECT_EQ(m.String(),
              "DeviceID: id-1\n"
              "Video:\n"
              "  Width: 640\n"
              "  Height: 480\n"
              "  FrameRate: 29.97\n"
              "  FrameFormat: I420\n"
              "  DiscardFramesOlderThan: 0s\n"
              "Audio:\n"
              "  ChannelCount: 0\n"
              "  Latency: 20ms\n"
              "  SampleRate: 0\n"
              "  SampleSize: 0\n"
              "  IsBigEndian: false\n"
              "  IsFloat: false\n"
              "  IsInterleaved: true");
}

// Unset constraints print as any and set ones with (ideal); DiscardFramesOlderThan prints as a
// plain duration.
TEST(MediaConstraints, PrintedForm) {
    MediaConstraints c;
    c.DeviceID = String("cam");
    c.Width = Int(1280);
    c.SampleRate = Int(48000);
    EXPECT_EQ(c.String(),
              "DeviceID: cam (ideal)\n"
              "VideoConstraints:\n"
              "  Width: 1280 (ideal)\n"
              "  Height: any\n"
              "  FrameRate: any\n"
              "  FrameFormat: any\n"
              "  DiscardFramesOlderThan: 0s\n"
              "AudioConstraints:\n"
              "  ChannelCount: any\n"
              "  Latency: any\n"
              "  SampleRate: 48000 (ideal)\n"
              "  SampleSize: any\n"
              "  IsBigEndian: any\n"
              "  IsFloat: any\n"
              "  IsInterleaved: any");
}

// MergeConstraints copies the wishes, giving Width 640 and Height 480. Merge then takes the
// device's width of 1280 but keeps 480 because the device's Height is 0. It also replaces the id
// and overwrites IsFloat true with false.
TEST(Media, MergeConstraintsThenMergeLetsDeviceValuesWin) {
    MediaConstraints c;
    c.DeviceID = String("wished");
    c.Width = Int(640);
    c.Height = Int(480);
    c.ChannelCount = Int(2);
    Media device = videoSet(1280, 0, 30, "real");
    device.IsFloat = false;

    Media selected;
    selected.IsFloat = true;
    selected.MergeConstraints(c);
    EXPECT_EQ(selected.DeviceID, "wished");
    EXPECT_EQ(selected.Width, 640);
    EXPECT_EQ(selected.ChannelCount, 2);
    selected.Merge(device);
    EXPECT_EQ(selected.DeviceID, "real");
    EXPECT_EQ(selected.Width, 1280);  // the device's non-zero value wins
    EXPECT_EQ(selected.Height, 480);  // a zero of the device keeps the wish
    EXPECT_EQ(selected.FrameRate, 30);
    EXPECT_EQ(selected.ChannelCount, 2);
    EXPECT_FALSE(selected.IsFloat);  // booleans are always copied
}

}  // namespace
}  // namespace sorvane::prop
