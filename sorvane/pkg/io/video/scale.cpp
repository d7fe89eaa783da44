/*
 * Provides a one-byte Gray image and two kinds of Scaler. FastScaler passes dense planes of
 * same-kind images to fastNearestNeighbor or fastBoxSampling; box sampling borrows accumulators
 * from a process-wide, mutex-guarded pool. GeneralScaler reads any source through At, in nearest
 * or bilinear mode, and writes RGBA or Gray. Scalers and AllScalers build their name maps once, on
 * first call.
 */
#include "sorvane/pkg/io/video/scale.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "sorvane/pkg/errors/errors.h"
#include "sorvane/pkg/io/video/convert_native.h"

namespace sorvane::io::video {

image::Color Gray::At(int x, int y) const {
    const auto v =
        std::uint16_t(Pix[std::size_t((y - Rect.Min.Y) * Stride + (x - Rect.Min.X))] * 0x101);
    return {v, v, v, 0xffff};
}

std::shared_ptr<Gray> NewGray(image::Rectangle r) {
    auto img = std::make_shared<Gray>();
    // A rectangle with negative extent gives width or height 0, and so an empty pixel vector.
    const int w = std::max(r.Dx(), 0), h = std::max(r.Dy(), 0);
    auto storage = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * std::size_t(h));
    img->Pix = std::span(storage->data(), storage->size());
    img->Stride = w;
    img->Rect = r;
    // Pix points into the vector, and Storage keeps that vector alive for as long as the image
    // lives.
    img->Storage = storage;
    return img;
}

namespace {

// A dense plane: its bytes, bytes per pixel, size and stride.
struct Plane {
    std::uint8_t* pix;
    int bpp, w, h, stride;
};

using PlaneScaler = void (*)(const Plane& dst, const Plane& src);

// Runs `scale` over the planes of two images of the same kind.
void scalePlanes(image::Image& dst, const image::Image& src, PlaneScaler scale) {
    // Both images must be of the same kind. A mixed pair falls through to the fault.
    if (auto* d = dynamic_cast<image::RGBA*>(&dst)) {
        if (const auto* s = dynamic_cast<const image::RGBA*>(&src)) {
            // Width and height come from Rect.Dx and Rect.Dy. Rect.Min and the rectangles passed
            // to Scale play no part.
            scale({d->Pix.data(), 4, d->Rect.Dx(), d->Rect.Dy(), d->Stride},
                  {s->Pix.data(), 4, s->Rect.Dx(), s->Rect.Dy(), s->Stride});
            return;
        }
    }
    if (auto* d = dynamic_cast<Gray*>(&dst)) {
        if (const auto* s = dynamic_cast<const Gray*>(&src)) {
            scale({d->Pix.data(), 1, d->Rect.Dx(), d->Rect.Dy(), d->Stride},
                  {s->Pix.data(), 1, s->Rect.Dx(), s->Rect.Dy(), s->Stride});
            return;
        }
    }
    if (auto* d = dynamic_cast<rgbLikeYCbCr*>(&dst)) {
        if (const auto* s = dynamic_cast<const rgbLikeYCbCr*>(&src)) {
            const image::YCbCr& dy = *d->YCbCr;
            const image::YCbCr& sy = *s->YCbCr;
            scale({dy.Y.data(), 1, dy.Rect.Dx(), dy.Rect.Dy(), dy.YStride},
                  {sy.Y.data(), 1, sy.Rect.Dx(), sy.Rect.Dy(), sy.YStride});
            const auto chroma = [](std::span<std::uint8_t> p, int stride) {
                // A chroma plane's width is its stride, and its height is its length / stride. For
                // 640 x 480 at 4:2:0 with CStride 320 and 76800 bytes, the height is 240. A stride
                // of 0 gives an empty plane.
                return Plane{p.data(), 1, stride, stride > 0 ? int(p.size()) / stride : 0, stride};
            };
            scale(chroma(dy.Cb, dy.CStride), chroma(sy.Cb, sy.CStride));
            scale(chroma(dy.Cr, dy.CStride), chroma(sy.Cr, sy.CStride));
            return;
        }
    }
    throw Fault("unimplemented");
}

void nearest(const Plane& d, const Plane& s) {
    fastNearestNeighbor(d.pix, s.pix, d.bpp, d.w, d.h, d.stride, s.w, s.h, s.stride);
}

// Accumulators for box sampling, shared by every scaler call.
class AccumulatorPool {
  public:
    std::vector<std::uint32_t> take() {
        std::lock_guard lock(mu_);
        // An empty vector is returned when nothing is pooled; the caller sizes it.
        if (free_.empty()) return {};
        auto v = std::move(free_.back());
        free_.pop_back();
        return v;
    }
    void give(std::vector<std::uint32_t> v) {
        std::lock_guard lock(mu_);
        // At most four vectors are kept; any more are freed here.
        if (free_.size() < 4) free_.push_back(std::move(v));
    }

  private:
    std::mutex mu_;
    std::vector<std::vector<std::uint32_t>> free_;
};

AccumulatorPool& accumulators() {
    static AccumulatorPool pool;
    return pool;
}

void box(const Plane& d, const Plane& s) {
    // Box sampling defers to nearest only when both dimensions grow. Growth in a single dimension
    // still uses the accumulator.
    if (s.w < d.w && s.h < d.h) {
        nearest(d, s);
        return;
    }
    auto acc = accumulators().take();
    // fastBoxSampling only adds, so every entry must start at zero. assign clears the entries and
    // reuses the capacity of a pooled vector.
    acc.assign(std::size_t(d.stride) * std::size_t(d.h), 0);
    fastBoxSampling(d.pix, s.pix, d.bpp, d.w, d.h, d.stride, s.w, s.h, s.stride, acc.data());
    accumulators().give(std::move(acc));
}

class FastScaler final : public Scaler {
  public:
    explicit FastScaler(PlaneScaler scale) : scale_(scale) {}
    void Scale(image::Image& dst, image::Rectangle, const image::Image& src, image::Rectangle,
               Op) const override {
        // The rectangles and op are ignored, so whole images are scaled and their pixels replaced.
        scalePlanes(dst, src, scale_);
    }

  private:
    PlaneScaler scale_;
};

// The general scalers: any source through its colours, into an RGBA or Gray destination.
class GeneralScaler final : public Scaler {
  public:
    explicit GeneralScaler(bool bilinear) : bilinear_(bilinear) {}

    void Scale(image::Image& dst, image::Rectangle dr, const image::Image& src, image::Rectangle sr,
               Op) const override {
        auto* rgba = dynamic_cast<image::RGBA*>(&dst);
        auto* gray = dynamic_cast<Gray*>(&dst);
        // An unsupported destination throws even when a rectangle is empty.
        if (rgba == nullptr && gray == nullptr) throw Fault("unimplemented");
        if (dr.Empty() || sr.Empty()) return;
        // For a source 100 wide and a destination 50 wide, fx = 2. The first destination column
        // maps to sr.Min.X + 0.5 x 2 - 0.5 = sr.Min.X + 0.5.
        const double fx = double(sr.Dx()) / dr.Dx(), fy = double(sr.Dy()) / dr.Dy();
        for (int y = dr.Min.Y; y < dr.Max.Y; ++y) {
            for (int x = dr.Min.X; x < dr.Max.X; ++x) {
                // The source position of the destination pixel's centre.
                const double sx = sr.Min.X + (x - dr.Min.X + 0.5) * fx - 0.5;
                const double sy = sr.Min.Y + (y - dr.Min.Y + 0.5) * fy - 0.5;
                const image::Color c =
                    bilinear_ ? blend(src, sr, sx, sy) : src.At(clampX(sr, sx), clampY(sr, sy));
                if (rgba != nullptr) {
                    const auto i = std::size_t(rgba->PixOffset(x, y));
                    rgba->Pix[i] = std::uint8_t(c.R >> 8);
                    rgba->Pix[i + 1] = std::uint8_t(c.G >> 8);
                    rgba->Pix[i + 2] = std::uint8_t(c.B >> 8);
                    rgba->Pix[i + 3] = std::uint8_t(c.A >> 8);
                } else {
                    const auto i =
                        std::size_t((y - gray->Rect.Min.Y) * gray->Stride + (x - gray->Rect.Min.X));
                    // Luma weights of 299, 587 and 114 per 1000 are applied to 16-bit channels,
                    // then the high byte is kept. White gives 65535 and then 255; the products
                    // stay well within int.
                    gray->Pix[i] = std::uint8_t(((299 * c.R + 587 * c.G + 114 * c.B) / 1000) >> 8);
                }
            }
        }
    }

  private:
    static int clampX(const image::Rectangle& r, double x) {
        return std::clamp(int(std::lround(x)), r.Min.X, r.Max.X - 1);
    }
    static int clampY(const image::Rectangle& r, double y) {
        return std::clamp(int(std::lround(y)), r.Min.Y, r.Max.Y - 1);
    }
    static image::Color blend(const image::Image& src, const image::Rectangle& r, double x,
                              double y) {
        // The corner indices are clamped into r. At the last row or column, x1 equals x0 (or y1
        // equals y0), so the edge sample is repeated.
        const int x0 = std::clamp(int(std::floor(x)), r.Min.X, r.Max.X - 1);
        const int y0 = std::clamp(int(std::floor(y)), r.Min.Y, r.Max.Y - 1);
        const int x1 = std::min(x0 + 1, r.Max.X - 1), y1 = std::min(y0 + 1, r.Max.Y - 1);
        // Positions before the first sample, such as -0.25, get weight 0 and take the edge sample
        // unchanged.
        const double ax = std::clamp(x - x0, 0.0, 1.0), ay = std::clamp(y - y0, 0.0, 1.0);
        const image::Color c00 = src.At(x0, y0), c10 = src.At(x1, y0), c01 = src.At(x0, y1),
                           c11 = src.At(x1, y1);
        const auto mix = [&](std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
            // Blends horizontally and then vertically. With a = 0, b = 100 and ax = 0.25, top is
            // 25.
            const double top = a + (b - a) * ax, bottom = c + (d - c) * ax;
            return std::uint16_t(std::lround(top + (bottom - top) * ay));
        };
        return {mix(c00.R, c10.R, c01.R, c11.R), mix(c00.G, c10.G, c01.G, c11.G),
                mix(c00.B, c10.B, c01.B, c11.B), mix(c00.A, c10.A, c01.A, c11.A)};
    }

    bool bilinear_;
};

}  // namespace

// Both fast scalers are single shared objects that differ only in the plane routine.
const ScalerPtr FastNearestNeighbor = std::make_shared<FastScaler>(&nearest);
const ScalerPtr FastBoxSampling = std::make_shared<FastScaler>(&box);

const std::map<std::string, ScalerPtr>& Scalers() {
    // Built on first call; "ApproxBiLinear" and "BiLinear" in AllScalers are separate instances of
    // the same bilinear mode.
    static const std::map<std::string, ScalerPtr> scalers = {
        {"NearestNeighbor", std::make_shared<GeneralScaler>(false)},
        {"FastNearestNeighbor", FastNearestNeighbor},
    };
    return scalers;
}

const std::map<std::string, ScalerPtr>& AllScalers() {
    static const std::map<std::string, ScalerPtr> scalers = {
        {"NearestNeighbor", std::make_shared<GeneralScaler>(false)},
        {"ApproxBiLinear", std::make_shared<GeneralScaler>(true)},
        {"BiLinear", std::make_shared<GeneralScaler>(true)},
        {"FastNearestNeighbor", FastNearestNeighbor},
        {"FastBoxSampling", FastBoxSampling},
    };
    return scalers;
}

}  // namespace sorvane::io::video
