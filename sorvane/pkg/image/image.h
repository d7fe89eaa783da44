// Images as the capture layer hands them around: planar YCbCr with the common chroma ratios,
// 8-bit RGBA, and any other kind that can report its colours pixel by pixel.
//
// Ownership: an image's planes are views into storage that the image keeps alive through
// `Storage`; copying an image header shares that storage. Images handed out by a reader are
// shared by several consumers and are read-only from then on.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace sorvane::image {

struct Point {
    int X = 0;
    int Y = 0;
    bool operator==(const Point&) const = default;
};

struct Rectangle {
    Point Min;
    Point Max;
    int Dx() const { return Max.X - Min.X; }
    int Dy() const { return Max.Y - Min.Y; }
    bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
    bool operator==(const Rectangle&) const = default;
};

inline Rectangle Rect(int x0, int y0, int x1, int y1) {
    return {{x0, y0}, {x1, y1}};
}

// A colour as four 16-bit components, red, green and blue premultiplied by alpha.
struct Color {
    std::uint16_t R = 0, G = 0, B = 0, A = 0;
    bool operator==(const Color&) const = default;
};

class Image {
  public:
    virtual ~Image() = default;
    virtual Rectangle Bounds() const = 0;
    virtual Color At(int x, int y) const = 0;
};

using ImagePtr = std::shared_ptr<const Image>;

enum class YCbCrSubsampleRatio { Ratio444, Ratio422, Ratio420, Ratio440, Ratio411, Ratio410 };

// "YCbCrSubsampleRatio420" and so on.
std::string_view RatioName(YCbCrSubsampleRatio r);

// Planar Y, Cb, Cr. With 4:2:0 a chroma plane has ceil(h/2) rows of ceil(w/2) samples.
class YCbCr final : public Image {
  public:
    std::span<std::uint8_t> Y, Cb, Cr;
    int YStride = 0;
    int CStride = 0;
    YCbCrSubsampleRatio SubsampleRatio = YCbCrSubsampleRatio::Ratio420;
    Rectangle Rect;
    std::shared_ptr<const void> Storage;

    Rectangle Bounds() const override { return Rect; }
    Color At(int x, int y) const override;
    int YOffset(int x, int y) const;
    int COffset(int x, int y) const;
};

// Zero-filled planes of one buffer for the rectangle and ratio.
std::shared_ptr<YCbCr> NewYCbCr(Rectangle r, YCbCrSubsampleRatio ratio);

// 4 bytes per pixel: R, G, B, A (colours premultiplied by alpha).
class RGBA final : public Image {
  public:
    std::span<std::uint8_t> Pix;
    int Stride = 0;
    Rectangle Rect;
    std::shared_ptr<const void> Storage;

    Rectangle Bounds() const override { return Rect; }
    Color At(int x, int y) const override;
    int PixOffset(int x, int y) const { return (y - Rect.Min.Y) * Stride + (x - Rect.Min.X) * 4; }
};

std::shared_ptr<RGBA> NewRGBA(Rectangle r);

// JFIF full-range conversions (ITU-R BT.601 coefficients), rounded and limited to 0-255.
void RGBToYCbCr(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t& y, std::uint8_t& cb,
                std::uint8_t& cr);
void YCbCrToRGB(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t& r, std::uint8_t& g,
                std::uint8_t& b);

}  // namespace sorvane::image
