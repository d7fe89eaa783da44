/*
 * Implements the image types. Offsets map absolute coordinates onto plane indices, and the
 * constructors put every plane of an image in one zero-filled buffer that Storage keeps alive.
 * Colour conversion runs in 16.16 fixed point, with clamp8 bringing results back to bytes;
 * chromaSize rounds up so an odd last column or row still has a chroma sample.
 */
#include "sorvane/pkg/image/image.h"

#include <algorithm>
#include <vector>

namespace sorvane::image {

namespace {

// Chroma plane size for a luma size, rounding up like the common image libraries do.
Point chromaSize(YCbCrSubsampleRatio ratio, int w, int h) {
    // Example: a 5x3 luma size at 4:2:0 gives 3x2 chroma; at 4:1:1 it gives 2x3.
    switch (ratio) {
        case YCbCrSubsampleRatio::Ratio422: return {(w + 1) / 2, h};
        case YCbCrSubsampleRatio::Ratio420: return {(w + 1) / 2, (h + 1) / 2};
        case YCbCrSubsampleRatio::Ratio440: return {w, (h + 1) / 2};
        case YCbCrSubsampleRatio::Ratio411: return {(w + 3) / 4, h};
        case YCbCrSubsampleRatio::Ratio410: return {(w + 3) / 4, (h + 1) / 2};
        case YCbCrSubsampleRatio::Ratio444: break;
    }
    return {w, h};
}

std::uint8_t clamp8(std::int32_t v) {
    // v is 16.16 fixed point, so any bit in the top byte means the value is below 0 (sign set) or
    // at least 256 and is clamped: 255<<16 gives 255, 256<<16 gives 255 by the clamp, and -1 gives
    // 0.
    if (static_cast<std::uint32_t>(v) & 0xff000000u) return v < 0 ? 0 : 255;
    return static_cast<std::uint8_t>(v >> 16);
}

}  // namespace

std::string_view RatioName(YCbCrSubsampleRatio r) {
    switch (r) {
        case YCbCrSubsampleRatio::Ratio444: return "YCbCrSubsampleRatio444";
        case YCbCrSubsampleRatio::Ratio422: return "YCbCrSubsampleRatio422";
        case YCbCrSubsampleRatio::Ratio420: return "YCbCrSubsampleRatio420";
        case YCbCrSubsampleRatio::Ratio440: return "YCbCrSubsampleRatio440";
        case YCbCrSubsampleRatio::Ratio411: return "YCbCrSubsampleRatio411";
        case YCbCrSubsampleRatio::Ratio410: return "YCbCrSubsampleRatio410";
    }
    return "YCbCrSubsampleRatioUnknown";
}

int YCbCr::YOffset(int x, int y) const {
    // Relative to Rect.Min, with no bounds check: Min (2,2), YStride 10 and pixel (3,4) give
    // 2*10+1 = 21.
    return (y - Rect.Min.Y) * YStride + (x - Rect.Min.X);
}

int YCbCr::COffset(int x, int y) const {
    // Each coordinate and Min are divided by the ratio's factor separately, so chroma samples sit
    // on absolute even (or multiple-of-4) positions: at 4:2:0 with Min (0,0) and CStride 3, pixel
    // (5,3) gives 1*3+2 = 5.
    switch (SubsampleRatio) {
        case YCbCrSubsampleRatio::Ratio422:
            return (y - Rect.Min.Y) * CStride + (x / 2 - Rect.Min.X / 2);
        case YCbCrSubsampleRatio::Ratio420:
            return (y / 2 - Rect.Min.Y / 2) * CStride + (x / 2 - Rect.Min.X / 2);
        case YCbCrSubsampleRatio::Ratio440:
            return (y / 2 - Rect.Min.Y / 2) * CStride + (x - Rect.Min.X);
        case YCbCrSubsampleRatio::Ratio411:
            return (y - Rect.Min.Y) * CStride + (x / 4 - Rect.Min.X / 4);
        case YCbCrSubsampleRatio::Ratio410:
            return (y / 2 - Rect.Min.Y / 2) * CStride + (x / 4 - Rect.Min.X / 4);
        case YCbCrSubsampleRatio::Ratio444: break;
    }
    return (y - Rect.Min.Y) * CStride + (x - Rect.Min.X);
}

Color YCbCr::At(int x, int y) const {
    std::uint8_t r, g, b;
    YCbCrToRGB(Y[static_cast<std::size_t>(YOffset(x, y))],
               Cb[static_cast<std::size_t>(COffset(x, y))],
               Cr[static_cast<std::size_t>(COffset(x, y))], r, g, b);
    // Multiplying by 0x101 maps 255 to 0xffff; alpha is always opaque.
    auto w = [](std::uint8_t v) { return static_cast<std::uint16_t>(v * 0x101); };
    return {w(r), w(g), w(b), 0xffff};
}

std::shared_ptr<YCbCr> NewYCbCr(Rectangle r, YCbCrSubsampleRatio ratio) {
    int w = std::max(r.Dx(), 0), h = std::max(r.Dy(), 0);
    Point c = chromaSize(ratio, w, h);
    auto ySize = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    auto cSize = static_cast<std::size_t>(c.X) * static_cast<std::size_t>(c.Y);
    // The buffer holds Y, then Cb, then Cr; a 4x4 image at 4:2:0 takes 16+2*4 = 24 bytes.
    auto buf = std::make_shared<std::vector<std::uint8_t>>(ySize + 2 * cSize);
    auto img = std::make_shared<YCbCr>();
    img->Y = std::span(buf->data(), ySize);
    img->Cb = std::span(buf->data() + ySize, cSize);
    img->Cr = std::span(buf->data() + ySize + cSize, cSize);
    img->YStride = w;
    img->CStride = c.X;
    img->SubsampleRatio = ratio;
    img->Rect = r;
    img->Storage = buf;
    return img;
}

Color RGBA::At(int x, int y) const {
    auto i = static_cast<std::size_t>(PixOffset(x, y));
    auto w = [](std::uint8_t v) { return static_cast<std::uint16_t>(v * 0x101); };
    return {w(Pix[i]), w(Pix[i + 1]), w(Pix[i + 2]), w(Pix[i + 3])};
}

std::shared_ptr<RGBA> NewRGBA(Rectangle r) {
    int w = std::max(r.Dx(), 0), h = std::max(r.Dy(), 0);
    auto size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
    auto buf = std::make_shared<std::vector<std::uint8_t>>(size);
    auto img = std::make_shared<RGBA>();
    img->Pix = std::span(buf->data(), size);
    img->Stride = 4 * w;
    img->Rect = r;
    img->Storage = buf;
    return img;
}

void RGBToYCbCr(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8, std::uint8_t& y,
                std::uint8_t& cb, std::uint8_t& cr) {
    std::int32_t r = r8, g = g8, b = b8;
    // The luma weights sum to 65536, so even with the half added for rounding, yy never exceeds
    // 255 and needs no clamp.
    std::int32_t yy = (19595 * r + 38470 * g + 7471 * b + (1 << 15)) >> 16;
    // 257<<15 is 128.5 in 16.16, the chroma bias plus rounding; the weights of Cb and of Cr each
    // sum to zero, so grey (r = g = b) gives 128.
    std::int32_t cbv = -11056 * r - 21712 * g + 32768 * b + (257 << 15);
    std::int32_t crv = 32768 * r - 27440 * g - 5328 * b + (257 << 15);
    y = static_cast<std::uint8_t>(yy);
    cb = clamp8(cbv);
    cr = clamp8(crv);
}

void YCbCrToRGB(std::uint8_t y8, std::uint8_t cb8, std::uint8_t cr8, std::uint8_t& r,
                std::uint8_t& g, std::uint8_t& b) {
    // y*0x10101 puts y in the integer part and y/256 in the fraction, so y 255 with neutral chroma
    // gives 0xffffff, which comes out as 255.
    std::int32_t yy = std::int32_t(y8) * 0x10101;
    std::int32_t cb = std::int32_t(cb8) - 128;
    std::int32_t cr = std::int32_t(cr8) - 128;
    r = clamp8(yy + 91881 * cr);
    g = clamp8(yy - 22554 * cb - 46802 * cr);
    b = clamp8(yy + 116130 * cb);
}

}  // namespace sorvane::image
