// Named image scalers. Nothing in the program scales an image; these are the layer's own two
// fast scalers for dense images at the origin, and the image facility's general ones.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "sorvane/pkg/image/image.h"

namespace sorvane::io::video {

// One byte per pixel.
class Gray final : public image::Image {
  public:
    std::span<std::uint8_t> Pix;
    int Stride = 0;
    image::Rectangle Rect;
    std::shared_ptr<const void> Storage;

    image::Rectangle Bounds() const override { return Rect; }
    image::Color At(int x, int y) const override;
};
std::shared_ptr<Gray> NewGray(image::Rectangle r);

// A YCbCr image seen as three gray planes (Y, then Cb, then Cr), which the fast scalers scale
// one after the other; a chroma plane's width is its stride and its height its length / stride.
class rgbLikeYCbCr final : public image::Image {
  public:
    explicit rgbLikeYCbCr(std::shared_ptr<image::YCbCr> img) : YCbCr(std::move(img)) {}
    std::shared_ptr<image::YCbCr> YCbCr;

    image::Rectangle Bounds() const override { return YCbCr->Bounds(); }
    image::Color At(int x, int y) const override { return YCbCr->At(x, y); }
};

enum class Op { Over, Src };

class Scaler {
  public:
    virtual ~Scaler() = default;
    // Scales the part `sr` of `src` into the part `dr` of `dst`. The fast scalers replace the
    // destination's pixels whatever `op` says, and take whole images at the origin.
    virtual void Scale(image::Image& dst, image::Rectangle dr, const image::Image& src,
                       image::Rectangle sr, Op op) const = 0;
};

using ScalerPtr = std::shared_ptr<const Scaler>;

// Pixel (x, y) of the destination is pixel (x * sw / dw, y * sh / dh) of the source. RGBA, Gray
// and rgbLikeYCbCr images of the same kind; any other kind faults with "unimplemented".
extern const ScalerPtr FastNearestNeighbor;
// The mean of the source samples that fall on each destination sample; scales up as
// FastNearestNeighbor does.
extern const ScalerPtr FastBoxSampling;

// "NearestNeighbor" and "FastNearestNeighbor".
const std::map<std::string, ScalerPtr>& Scalers();
// Also "ApproxBiLinear", "BiLinear" and "FastBoxSampling".
const std::map<std::string, ScalerPtr>& AllScalers();

}  // namespace sorvane::io::video
