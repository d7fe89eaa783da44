// The VP8 encoder: frames round-trip through the libvpx decoder with their counters readable,
// key frames come on request, and the bit rate follows the settings whatever the frame rate.
#include <gtest/gtest.h>

#include <chrono>

#include "sorvane/pkg/codec/vpx/encoder.h"
#include "sorvane/pkg/codec/vpx/vpx.h"
#include "tests/codec/pattern_source.h"

namespace {

namespace vpx = sorvane::codec::vpx;
using trevanik::testing::isKeyFrame;
using trevanik::testing::PatternSource;
using trevanik::testing::Vp8Decoder;
using namespace std::chrono_literals;

// A clock that moves on by one frame interval at each reading after the first.
struct FakeClock {
    std::chrono::steady_clock::duration step;
    std::chrono::steady_clock::time_point now{};
    // Each call returns a closure bound to this FakeClock, so the clock must outlive the encoder
    // it is given to; with a 33 ms step the readings are 0, 33 ms, 66 ms and so on.
    vpx::Clock clock() {
        return [this] {
            const auto t = now;
            now += step;
            return t;
        };
    }
};

// VP8 defaults with only BitRate, in bits per second, replaced.
vpx::VP8Params params(int bitRate) {
    auto p = vpx::NewVP8Params();
    EXPECT_TRUE(p.ok());
    p->BitRate = bitRate;
    return *p;
}

// The Media size is the size declared to the encoder; the images the reader delivers can later
// differ from it, as NewFrameSizeRestartsTheEncoder shows.
std::shared_ptr<vpx::Encoder> encoder(sorvane::io::video::ReaderPtr reader, int w, int h,
                                      const vpx::Params& p, vpx::Clock clock) {
    sorvane::prop::Media media;
    media.Width = w;
    media.Height = h;
    auto e = vpx::Encoder::New(std::move(reader), media, p, std::move(clock));
    EXPECT_TRUE(e.ok()) << e.error().text();
    return *e;
}

TEST(Vp8, DefaultsAndConfiguration) {
    auto p = vpx::NewVP8Params();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->Deadline, 1us);
    EXPECT_EQ(p->RateControlEndUsage, VPX_VBR);
    EXPECT_EQ(p->RateControlUndershootPercent, 100u);
    EXPECT_EQ(p->RateControlOvershootPercent, 100u);
    EXPECT_EQ(p->RateControlMinQuantizer, 4u);
    EXPECT_EQ(p->RateControlMaxQuantizer, 63u);
    EXPECT_EQ(p->LagInFrames, 0u);
    EXPECT_EQ(p->ErrorResilient, 0u);
    const auto codec = p->RTPCodec();
    EXPECT_EQ(codec.Parameters.MimeType, "video/VP8");
    EXPECT_EQ(codec.Parameters.ClockRate, 90000u);
    EXPECT_EQ(codec.Parameters.PayloadType, 96);

    struct Case {
        int bitRate, keyFrameInterval;
        unsigned kbps, kfMaxDist;
    };
    // BitRate in bits per second becomes kilobits: 2000000 gives 2000 and 500000 gives 500, while
    // 0 falls back to 100. A KeyFrameInterval of 0 leaves kf_max_dist at 60, and 30 sets it to 30.
    for (const Case c :
         {Case{2000000, 0, 2000, 60}, Case{0, 0, 100, 60}, Case{500000, 30, 500, 30}}) {
        PatternSource source(64, 48);
        // Each case starts from a copy of the checked defaults, so no case carries settings into
        // the next.
        auto q = *p;
        q.BitRate = c.bitRate;
        q.KeyFrameInterval = c.keyFrameInterval;
        FakeClock clock{33ms};
        const auto cfg = encoder(source.reader(), 64, 48, q, clock.clock())->Config();
        EXPECT_EQ(cfg.rc_target_bitrate, c.kbps);
        EXPECT_EQ(cfg.kf_max_dist, c.kfMaxDist);
        EXPECT_EQ(cfg.g_w, 64u);
        EXPECT_EQ(cfg.rc_resize_allowed, 0u);
        // Presentation times are microseconds.
        EXPECT_EQ(cfg.g_timebase.num, 1);
        EXPECT_EQ(cfg.g_timebase.den, 1000000);
    }
}

TEST(Vp8, FramesRoundTripWithTheirCounters) {
    PatternSource source(640, 480);
    FakeClock clock{33ms};
    auto e = encoder(source.reader(), 640, 480, params(500000), clock.clock());
    Vp8Decoder decoder;
    // The source counter starts at 0 and each Read takes one image, so frame n must decode to
    // counter n; with no request made, only frame 0 is a key frame.
    for (std::uint16_t n = 0; n < 20; ++n) {
        auto out = e->Read();
        ASSERT_TRUE(out.err.ok()) << sorvane::errorText(out.err);
        ASSERT_FALSE(out.data.empty());
        EXPECT_EQ(isKeyFrame(out.data), n == 0);
        // One decoder sees every frame in order, since inter frames decode only against the frames
        // before them.
        const auto picture = decoder.decode(out.data);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(picture->width, 640);
        EXPECT_EQ(picture->counter, n);
    }
    EXPECT_TRUE(e->Close().ok());
}

TEST(Vp8, KeyFrameOnRequestOnly) {
    PatternSource source(320, 240);
    FakeClock clock{33ms};
    auto e = encoder(source.reader(), 320, 240, params(300000), clock.clock());
    std::vector<bool> keys;
    for (int n = 0; n < 12; ++n) {
        // The request is made just before the read at n = 5 and n = 9, and the expected list shows
        // that very read comes out as a key frame and the next one does not.
        if (n == 5 || n == 9) {
            auto controller =
                std::dynamic_pointer_cast<sorvane::codec::KeyFrameController>(e->Controller());
            ASSERT_NE(controller, nullptr);
            EXPECT_TRUE(controller->ForceKeyFrame().ok());
        }
        auto out = e->Read();
        ASSERT_TRUE(out.err.ok());
        keys.push_back(isKeyFrame(out.data));
        // LastWasKeyFrame must agree with the key-frame bit read from the bitstream itself.
        EXPECT_EQ(e->LastWasKeyFrame(), keys.back());
    }
    const std::vector<bool> expected = {true,  false, false, false, false, true,
                                        false, false, false, true,  false, false};
    EXPECT_EQ(keys, expected);
}

// Rate control works on the frame durations it is given: at 15 and at 60 frames a second the
// bit rate stays near its target (misread durations would halve or double it).
TEST(Vp8, BitRateFollowsTheTargetAtAnyFrameRate) {
    constexpr int kTarget = 400000;
    constexpr auto kSeconds = 3;
    for (const int fps : {15, 30, 60}) {
        SCOPED_TRACE(fps);
        PatternSource source(320, 240, /*noise=*/true);
        // The clock steps by one frame interval, e.g. 1 s / 15 ≈ 66.7 ms, and the loop reads fps ×
        // 3 frames (45, 90 or 180), so each run covers three seconds of stream time.
        FakeClock clock{std::chrono::steady_clock::duration(std::chrono::seconds(1)) / fps};
        auto e = encoder(source.reader(), 320, 240, params(kTarget), clock.clock());
        std::size_t bytes = 0;
        for (int n = 0; n < fps * kSeconds; ++n) {
            auto out = e->Read();
            ASSERT_TRUE(out.err.ok());
            bytes += out.data.size();
        }
        // Bytes over three seconds become bits per second; against 400000 the bounds are 300000
        // and 500000.
        const double bitRate = double(bytes) * 8 / kSeconds;
        EXPECT_GT(bitRate, 0.75 * kTarget);
        EXPECT_LT(bitRate, 1.25 * kTarget);
    }
}

TEST(Vp8, NewFrameSizeRestartsTheEncoder) {
    PatternSource source(320, 240);
    FakeClock clock{33ms};
    auto e = encoder(source.reader(), 320, 240, params(300000), clock.clock());
    Vp8Decoder decoder;
    for (int n = 0; n < 6; ++n) {
        // The resize comes before the fourth read, so frames 3 to 5 are 640 wide and frame 3 must
        // be a key frame; the counters go on 3, 4, 5 because resize does not reset them.
        if (n == 3) source.resize(640, 360);
        auto out = e->Read();
        ASSERT_TRUE(out.err.ok()) << sorvane::errorText(out.err);
        EXPECT_EQ(isKeyFrame(out.data), n == 0 || n == 3);
        const auto picture = decoder.decode(out.data);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(picture->width, n < 3 ? 320 : 640);
        EXPECT_EQ(picture->counter, n);
    }
    // After the restart the encoder's own configuration carries the new width.
    EXPECT_EQ(e->Config().g_w, 640u);
}

TEST(Vp8, DynamicQuantizerSteps) {
    struct Case {
        int current, target;
        unsigned maxBefore, minAfter, maxAfter;
    };
    const Case cases[] = {
        {1000000, 900000, 63, 4, 63},   // within 15 %: nothing changes
        {1000000, 500000, 63, 63, 63},  // lower target: one up, at most 63, fixed
        {500000, 1000000, 21, 20, 20},  // higher target: one down, not below 20
        {500000, 1000000, 40, 39, 39},
    };
    // Only the max quantizer is preset; the min keeps its default of 4. 900000 against 1000000 is
    // a 10 % gap, inside the 15 % band, so the first case changes nothing. The others set min and
    // max to one step from maxBefore: 63 stays 63, 21 becomes 20, 40 becomes 39.
    for (const auto& c : cases) {
        PatternSource source(64, 48);
        auto p = params(300000);
        p.RateControlMaxQuantizer = c.maxBefore;
        FakeClock clock{33ms};
        auto e = encoder(source.reader(), 64, 48, p, clock.clock());
        EXPECT_TRUE(e->DynamicQPControl(c.current, c.target).ok());
        EXPECT_EQ(e->Config().rc_min_quantizer, c.minAfter);
        EXPECT_EQ(e->Config().rc_max_quantizer, c.maxAfter);
    }
}

TEST(Vp8, ErrorsAndEndOfStream) {
    // A reader error comes back unchanged.
    auto failing = sorvane::io::video::MakeReader([] {
        return sorvane::io::video::ReadResult{nullptr, sorvane::io::noopRelease,
                                              sorvane::Error("device gone")};
    });
    FakeClock clock{33ms};
    // A BitRate of 0 still builds an encoder, using the 100 kbps fallback checked above.
    auto e = encoder(failing, 64, 48, params(0), clock.clock());
    EXPECT_EQ(sorvane::errorText(e->Read().err), "device gone");
    EXPECT_TRUE(e->Close().ok());
    // After Close, Read reports end of stream instead of the reader's error, and a second Close
    // still succeeds.
    EXPECT_TRUE(sorvane::isEof(e->Read().err));
    EXPECT_TRUE(e->Close().ok());

    // 4:4:0 images cannot be brought to 4:2:0.
    auto odd = sorvane::io::video::MakeReader([] {
        return sorvane::io::video::ReadResult{
            sorvane::image::NewYCbCr(sorvane::image::Rect(0, 0, 64, 48),
                                     sorvane::image::YCbCrSubsampleRatio::Ratio440),
            sorvane::io::noopRelease,
            {}};
    });
    // The 4:4:0 image is refused only at Read; building the encoder still succeeds.
    auto e2 = encoder(odd, 64, 48, params(0), clock.clock());
    EXPECT_EQ(sorvane::errorText(e2->Read().err),
              "unsupported pixel format: YCbCrSubsampleRatio440");

    // libvpx refuses a frame size it cannot code.
    PatternSource source(64, 48);
    sorvane::prop::Media media;
    media.Width = 0;
    media.Height = 48;
    auto bad = vpx::Encoder::New(source.reader(), media, params(0), clock.clock());
    ASSERT_FALSE(bad.ok());
    // rfind with start 0 is a prefix test: the error text must begin with "vpx_".
    EXPECT_EQ(bad.error().text().rfind("vpx_", 0), 0u) << bad.error().text();
}

}  // namespace
