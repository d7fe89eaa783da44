// Frame conversion to 4:2:0 for the VP8 encoder, and to RGBA for the frame copy.
#include <gtest/gtest.h>

#include "sorvane/pkg/errors/errors.h"
#include "sorvane/pkg/io/video/convert.h"
#include "sorvane/pkg/io/video/convert_native.h"
#include "sorvane/pkg/io/video/scale.h"

namespace {

namespace image = sorvane::image;
namespace video = sorvane::io::video;
using Ratio = image::YCbCrSubsampleRatio;

// Tests the conversion of frames to 4:2:0 for the encoder, the per-pixel and per-image RGBA and
// YCbCr conversions, and the scalers. The ycbcr helper copies the given chroma bytes into a new
// image and fills Y with each sample's index, wrapping at 256, so outputs can be checked by
// content and by plane pointer. OneImage hands one image out on every Read and counts releases.
// That lets the ToI420 tests see whether an output aliases the source, whether the source release
// is forwarded, and when chroma buffers are reused. The scaler tests use Gray planes from grayOf,
// plus YCbCr images wrapped in rgbLikeYCbCr.
std::shared_ptr<image::YCbCr> ycbcr(int w, int h, Ratio ratio, std::vector<std::uint8_t> cb = {},
                                    std::vector<std::uint8_t> cr = {}) {
    auto img = image::NewYCbCr(image::Rect(0, 0, w, h), ratio);
    std::copy(cb.begin(), cb.end(), img->Cb.begin());
    std::copy(cr.begin(), cr.end(), img->Cr.begin());
    for (std::size_t i = 0; i < img->Y.size(); ++i) img->Y[i] = std::uint8_t(i);
    return img;
}

// A reader that hands out one image again and again and counts the releases.
struct OneImage {
    // The reader lambdas capture this, so a OneImage must outlive any reader built from it.
    image::ImagePtr img;
    int released = 0;
    video::ReaderPtr reader() {
        return video::MakeReader([this] {
            return video::ReadResult{img, [this] { ++released; }, {}};
        });
    }
};

// Widens bytes to int, so a mismatch prints numbers rather than characters.
std::vector<int> bytes(std::span<const std::uint8_t> s) {
    return {s.begin(), s.end()};
}

// A 4:2:0 source is not copied: every plane pointer and the chroma stride are the source's own.
TEST(ToI420, FourTwoZeroPassesThroughShared) {
    auto src = ycbcr(4, 4, Ratio::Ratio420, {1, 2, 3, 4}, {5, 6, 7, 8});
    OneImage one{src};
    auto r = video::ToI420(one.reader());
    auto out = r->Read();
    ASSERT_TRUE(out.err.ok());
    const auto* got = dynamic_cast<const image::YCbCr*>(out.data.get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Y.data(), src->Y.data());
    EXPECT_EQ(got->Cb.data(), src->Cb.data());
    EXPECT_EQ(got->Cr.data(), src->Cr.data());
    EXPECT_EQ(got->CStride, src->CStride);
    out.Release();
    EXPECT_EQ(one.released, 1);  // the source's release goes along
}

// For 4:4:4 sources each 2x2 chroma block is averaged and truncated by >>2. For 4:2:2 sources each
// vertical pair is averaged by >>1. In the 4x4 4:2:2 case the chroma rows {1,2} and {3,5} give
// (1+3)>>1 = 2 and (2+5)>>1 = 3. The rows {6,7} and {8,9} give 7 and 8. The output chroma stride
// is half the image width.
TEST(ToI420, ChromaIsAveragedDown) {
    struct Case {
        const char* name;
        int w, h;
        Ratio ratio;
        std::vector<std::uint8_t> cb;
        std::vector<int> expectCb;
        int expectStride;
    };
    const Case cases[] = {
        // (10 + 20 + 50 + 60) >> 2 = 35, (30 + 40 + 70 + 80) >> 2 = 55
        {"444", 4, 2, Ratio::Ratio444, {10, 20, 30, 40, 50, 60, 70, 80}, {35, 55}, 2},
        // four samples 1, 1, 1, 2 give 1
        {"444 truncates", 2, 2, Ratio::Ratio444, {1, 1, 1, 2}, {1}, 1},
        // (10 + 13) >> 1 = 11
        {"422", 2, 2, Ratio::Ratio422, {10, 13}, {11}, 1},
        {"422 wider", 4, 4, Ratio::Ratio422, {1, 2, 3, 5, 6, 7, 8, 9}, {2, 3, 7, 8}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same bytes go into Cb and Cr, so one expected list checks both planes.
        auto src = ycbcr(c.w, c.h, c.ratio, c.cb, c.cb);
        const std::vector<std::uint8_t> before(src->Cb.begin(), src->Cb.end());
        OneImage one{src};
        auto out = video::ToI420(one.reader())->Read();
        ASSERT_TRUE(out.err.ok()) << sorvane::errorText(out.err);
        const auto& got = dynamic_cast<const image::YCbCr&>(*out.data);
        EXPECT_EQ(got.SubsampleRatio, Ratio::Ratio420);
        EXPECT_EQ(got.CStride, c.expectStride);
        EXPECT_EQ(bytes(got.Cb), c.expectCb);
        EXPECT_EQ(bytes(got.Cr), c.expectCb);
        // Only chroma is recomputed; the luma plane is still the source's.
        EXPECT_EQ(got.Y.data(), src->Y.data());
        // The source image is shared with other readers and stays as it was.
        EXPECT_EQ(std::vector<std::uint8_t>(src->Cb.begin(), src->Cb.end()), before);
        EXPECT_EQ(src->SubsampleRatio, c.ratio);
        out.Release();
    }
}

// While the first output is held, a second Read gets a chroma buffer of its own. Once the first is
// released, the next Read is given that first buffer back.
TEST(ToI420, ChromaBuffersAreReusedAfterRelease) {
    OneImage one{ycbcr(64, 64, Ratio::Ratio444)};
    auto r = video::ToI420(one.reader());
    auto first = r->Read();
    const auto* firstCb = dynamic_cast<const image::YCbCr&>(*first.data).Cb.data();
    auto second = r->Read();  // the first is still held: a buffer of its own
    EXPECT_NE(dynamic_cast<const image::YCbCr&>(*second.data).Cb.data(), firstCb);
    first.Release();
    auto third = r->Read();
    EXPECT_EQ(dynamic_cast<const image::YCbCr&>(*third.data).Cb.data(), firstCb);
    second.Release();
    third.Release();
}

// The error text names the ratio and the data is null. A source error such as Eof comes out
// unchanged.
TEST(ToI420, OtherRatiosAndSourceErrorsFail) {
    for (const auto& [ratio, name] : {std::pair{Ratio::Ratio440, "YCbCrSubsampleRatio440"},
                                      std::pair{Ratio::Ratio411, "YCbCrSubsampleRatio411"},
                                      std::pair{Ratio::Ratio410, "YCbCrSubsampleRatio410"}}) {
        OneImage one{ycbcr(8, 8, ratio)};
        auto out = video::ToI420(one.reader())->Read();
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(sorvane::errorText(out.err), std::string("unsupported pixel format: ") + name);
    }
    auto failing = video::MakeReader([] {
        return video::ReadResult{nullptr, sorvane::io::noopRelease, sorvane::Eof()};
    });
    EXPECT_TRUE(sorvane::isEof(video::ToI420(failing)->Read().err));
}

// The 2x2 RGBA image is one white pixel and three red ones, converted per pixel to 4:4:4 and then
// averaged. Cb is (128 + 85*3)>>2 = 95 and Cr is (128 + 255*3)>>2 = 223.
TEST(ToI420, RgbaGoesThroughFourFourFour) {
    auto rgba = image::NewRGBA(image::Rect(0, 0, 2, 2));
    const std::uint8_t pixels[] = {255, 255, 255, 255, 255, 0, 0, 255,
                                   255, 0,   0,   255, 255, 0, 0, 255};
    std::copy(std::begin(pixels), std::end(pixels), rgba->Pix.begin());
    OneImage one{rgba};
    auto out = video::ToI420(one.reader())->Read();
    ASSERT_TRUE(out.err.ok());
    const auto& got = dynamic_cast<const image::YCbCr&>(*out.data);
    EXPECT_EQ(bytes(got.Y), (std::vector<int>{255, 76, 76, 76}));
    EXPECT_EQ(got.SubsampleRatio, Ratio::Ratio420);
    EXPECT_EQ(bytes(got.Cb), std::vector<int>{(128 + 85 * 3) >> 2});
    EXPECT_EQ(bytes(got.Cr), std::vector<int>{(128 + 255 * 3) >> 2});
}

// White maps to Y 255 with neutral chroma 128, red maps to Y 76, Cb 85, Cr 255, and black maps to
// Y 0 with neutral chroma.
TEST(PixelConversions, SpecifiedValues) {
    struct ToYuv {
        std::uint8_t r, g, b, y, cb, cr;
    };
    for (const ToYuv c : {ToYuv{255, 255, 255, 255, 128, 128}, ToYuv{255, 0, 0, 76, 85, 255},
                          ToYuv{0, 0, 0, 0, 128, 128}}) {
        std::uint8_t y, cb, cr;
        video::rgbaToYCbCrPixel(c.r, c.g, c.b, y, cb, cr);
        EXPECT_EQ(std::vector<int>({y, cb, cr}), std::vector<int>({c.y, c.cb, c.cr}));
    }
    // Y 0, Cb 128, Cr 255 -> R (359 x 127) >> 8 = 178, G and B clamped to 0.
    const std::uint8_t y[] = {0, 255}, cb[] = {128, 128}, cr[] = {255, 128};
    // The second pixel, Y 255 with neutral chroma, comes out white; both pixels get alpha 255.
    std::uint8_t rgba[8];
    video::i444ToRGBANative(rgba, y, cb, cr, 2, 1);
    EXPECT_EQ(std::vector<int>(rgba, rgba + 8),
              (std::vector<int>{178, 0, 0, 255, 255, 255, 255, 255}));
}

// Any other image kind, pixel by pixel through its colours.
class Checker final : public image::Image {
  public:
    // A two-pixel image that is neither RGBA nor YCbCr, so the conversions must go through At().
    image::Rectangle Bounds() const override { return image::Rect(0, 0, 2, 1); }
    // Colours are 16-bit per channel. The second pixel is black with alpha 0x8080, which the RGBA
    // conversion turns into its high byte, 128.
    image::Color At(int x, int) const override {
        return x == 0 ? image::Color{0xffff, 0xffff, 0xffff, 0xffff}
                      : image::Color{0, 0, 0, 0x8080};
    }
};

TEST(ImageConversions, AnyImageAndMissingDestinations) {
    Checker checker;
    image::RGBA rgba;
    video::imageToRGBA(&rgba, checker);
    // The destination starts empty and is sized by the conversion: 2 pixels times 4 bytes gives a
    // stride of 8.
    EXPECT_EQ(rgba.Stride, 8);
    EXPECT_EQ(bytes(rgba.Pix), (std::vector<int>{255, 255, 255, 255, 0, 0, 0, 128}));

    image::YCbCr planes;
    video::imageToYCbCr(&planes, checker);
    // Converting a generic image gives 4:4:4. The partial alpha of the second pixel plays no part:
    // its Y is 0 and its chroma is neutral.
    EXPECT_EQ(planes.SubsampleRatio, Ratio::Ratio444);
    EXPECT_EQ(bytes(planes.Y), (std::vector<int>{255, 0}));
    EXPECT_EQ(bytes(planes.Cb), (std::vector<int>{128, 128}));

    // A 4:4:4 YCbCr source goes through the integer conversion.
    auto yuv = ycbcr(1, 1, Ratio::Ratio444, {128}, {255});
    yuv->Y[0] = 0;
    image::RGBA fromYuv;
    video::imageToRGBA(&fromYuv, *yuv);
    // Gives the same result, 178, 0, 0, 255, as the direct i444ToRGBANative call for Y 0, Cb 128,
    // Cr 255.
    EXPECT_EQ(bytes(fromYuv.Pix), (std::vector<int>{178, 0, 0, 255}));

    // A null destination raises Fault rather than returning.
    EXPECT_THROW(video::imageToRGBA(nullptr, checker), sorvane::Fault);
    EXPECT_THROW(video::imageToYCbCr(nullptr, checker), sorvane::Fault);
}

}  // namespace

namespace {

using sorvane::io::video::Gray;
using sorvane::io::video::NewGray;

// Builds a Gray plane of w by h and copies pix into it row by row.
std::shared_ptr<Gray> grayOf(int w, int h, std::vector<std::uint8_t> pix) {
    auto g = NewGray(image::Rect(0, 0, w, h));
    std::copy(pix.begin(), pix.end(), g->Pix.begin());
    return g;
}

TEST(Scalers, FastScalersOnGrayPlanes) {
    struct Case {
        const char* scaler;
        int sw, sh;
        std::vector<std::uint8_t> src;
        int dw, dh;
        std::vector<int> expected;
    };
    // From 4x2 to 2x1, nearest neighbour takes columns 0 and 2 of row 0, giving {1, 3}. Box
    // sampling takes the means (1+3+3+5)/4 = 3 and (5+7+7+9)/4 = 7.
    const Case cases[] = {
        {"FastNearestNeighbor", 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 2, 1, {1, 3}},
        {"FastNearestNeighbor", 2, 1, {10, 20}, 4, 2, {10, 10, 20, 20, 10, 10, 20, 20}},
        // Each destination sample is the mean of the source samples that land on it.
        {"FastBoxSampling", 4, 2, {1, 3, 5, 7, 3, 5, 7, 9}, 2, 1, {3, 7}},
        // Upscaling falls back to nearest neighbour.
        {"FastBoxSampling", 2, 1, {10, 20}, 4, 2, {10, 10, 20, 20, 10, 10, 20, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scaler);
        auto src = grayOf(c.sw, c.sh, c.src);
        auto dst = NewGray(image::Rect(0, 0, c.dw, c.dh));
        sorvane::io::video::AllScalers().at(c.scaler)->Scale(*dst, dst->Rect, *src, src->Rect,
                                                             sorvane::io::video::Op::Src);
        EXPECT_EQ(bytes(dst->Pix), c.expected);
    }
    auto rgba = image::NewRGBA(image::Rect(0, 0, 2, 2));
    auto gray = NewGray(image::Rect(0, 0, 2, 2));
    // A fast scaler from a Gray source into an RGBA destination raises Fault instead of
    // converting.
    EXPECT_THROW(sorvane::io::video::FastNearestNeighbor->Scale(
                     *rgba, rgba->Rect, *gray, gray->Rect, sorvane::io::video::Op::Src),
                 sorvane::Fault);
    EXPECT_EQ(sorvane::io::video::Scalers().size(), 2u);
    // AllScalers holds five entries: the two fast ones and the three general ones used here.
    // Scalers holds two.
    EXPECT_EQ(sorvane::io::video::AllScalers().size(), 5u);
}

TEST(Scalers, YCbCrPlanesAndGeneralScalers) {
    auto src = std::make_shared<sorvane::io::video::rgbLikeYCbCr>(
        ycbcr(4, 4, Ratio::Ratio420, {1, 2, 3, 4}, {5, 6, 7, 8}));
    auto dst = std::make_shared<sorvane::io::video::rgbLikeYCbCr>(ycbcr(2, 2, Ratio::Ratio420));
    sorvane::io::video::FastNearestNeighbor->Scale(*dst, dst->Bounds(), *src, src->Bounds(),
                                                   sorvane::io::video::Op::Src);
    // Y holds 0 to 15 by index, so picking rows 0 and 2 at columns 0 and 2 gives 0, 2, 8, 10. The
    // single chroma sample of each plane is taken from its first entry.
    EXPECT_EQ(bytes(dst->YCbCr->Y), (std::vector<int>{0, 2, 8, 10}));
    EXPECT_EQ(bytes(dst->YCbCr->Cb), std::vector<int>{1});
    EXPECT_EQ(bytes(dst->YCbCr->Cr), std::vector<int>{5});

    // The general scalers take any source: a flat image stays flat.
    auto flat = grayOf(4, 4, std::vector<std::uint8_t>(16, 90));
    for (const char* name : {"NearestNeighbor", "BiLinear", "ApproxBiLinear"}) {
        auto out = NewGray(image::Rect(0, 0, 3, 3));
        sorvane::io::video::AllScalers().at(name)->Scale(*out, out->Rect, *flat, flat->Rect,
                                                         sorvane::io::video::Op::Src);
        // Any interpolation of a constant image must return that constant, here 90 at every one of
        // the 3x3 samples.
        EXPECT_EQ(bytes(out->Pix), std::vector<int>(9, 90)) << name;
    }
}

}  // namespace
