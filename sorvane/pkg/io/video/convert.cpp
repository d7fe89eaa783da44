/*
 * Converts images between the YCbCr and RGBA forms and, in ToI420, brings a video reader's images
 * to 4:2:0. Images that are not YCbCr are first expanded into 4:4:4 planes held by the reader's
 * ToI420State. 4:4:4 and 4:2:2 chroma is then subsampled into a buffer from the process-wide
 * ChromaPool, while the luma plane is kept. The pool buffer goes back when the consumer calls the
 * returned release; the pool is locked, each reader's state is not.
 */
#include "sorvane/pkg/io/video/convert.h"

#include <mutex>
#include <string>

#include "sorvane/pkg/errors/errors.h"
#include "sorvane/pkg/io/video/convert_native.h"

namespace sorvane::io::video {

namespace {

using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;

// Byte buffers for converted chroma planes, shared by every transform.
class ChromaPool {
  public:
    Buffer take(std::size_t size) {
        {
            std::lock_guard lock(mu_);
            // Takes the first free buffer with enough capacity and resizes it; otherwise allocates
            // a zero-filled one once the lock is released.
            for (auto it = free_.begin(); it != free_.end(); ++it) {
                if ((*it)->capacity() >= size) {
                    Buffer b = std::move(*it);
                    free_.erase(it);
                    b->resize(size);
                    return b;
                }
            }
        }
        return std::make_shared<std::vector<std::uint8_t>>(size);
    }

    void give(Buffer b) {
        std::lock_guard lock(mu_);
        // Keeps at most kMaxFree buffers; a surplus one is freed when its last holder lets go.
        if (free_.size() < kMaxFree) free_.push_back(std::move(b));
    }

  private:
    static constexpr std::size_t kMaxFree = 16;
    std::mutex mu_;
    std::vector<Buffer> free_;
};

ChromaPool& chromaPool() {
    static ChromaPool pool;
    return pool;
}

// The per-transform state: the planes made for images that are not YCbCr, reused while no
// image handed out still holds them.
struct ToI420State {
    Buffer own;
};

void ownPlanes(image::YCbCr* dst, int w, int h, Buffer& own) {
    const std::size_t n = std::size_t(w) * std::size_t(h);
    // Reuses own only when nothing else holds it and it is large enough; otherwise the old buffer
    // stays with the images still holding it. A 4x2 image needs 3*8 = 24 bytes.
    if (!own || own.use_count() > 1 || own->size() < 3 * n) {
        own = std::make_shared<std::vector<std::uint8_t>>(3 * n);
    }
    dst->Y = std::span(own->data(), n);
    dst->Cb = std::span(own->data() + n, n);
    dst->Cr = std::span(own->data() + 2 * n, n);
    dst->YStride = w;
    dst->CStride = w;
    dst->SubsampleRatio = image::YCbCrSubsampleRatio::Ratio444;
    dst->Storage = own;
}

void fillYCbCr(image::YCbCr* dst, const image::Image& src, Buffer& own) {
    if (dst == nullptr) throw Fault("dst can't be nil");
    // A YCbCr source is copied header-only: the planes and Storage are shared, not copied.
    if (const auto* ycbcr = dynamic_cast<const image::YCbCr*>(&src)) {
        *dst = *ycbcr;
        return;
    }
    const image::Rectangle b = src.Bounds();
    const int w = std::max(b.Dx(), 0), h = std::max(b.Dy(), 0);
    ownPlanes(dst, w, h, own);
    dst->Rect = b;
    if (const auto* rgba = dynamic_cast<const image::RGBA*>(&src)) {
        rgbaToI444(*dst, *rgba);
        return;
    }
    // Any other image goes pixel by pixel through At, keeping the high byte of each 16-bit
    // component; i runs row-major, matching a stride of w.
    std::size_t i = 0;
    for (int y = b.Min.Y; y < b.Max.Y; ++y) {
        for (int x = b.Min.X; x < b.Max.X; ++x, ++i) {
            const image::Color c = src.At(x, y);
            image::RGBToYCbCr(std::uint8_t(c.R >> 8), std::uint8_t(c.G >> 8),
                              std::uint8_t(c.B >> 8), dst->Y[i], dst->Cb[i], dst->Cr[i]);
        }
    }
}

}  // namespace

void imageToYCbCr(image::YCbCr* dst, const image::Image& src) {
    // own starts empty, so each call allocates fresh planes that dst keeps alive through Storage.
    Buffer own;
    fillYCbCr(dst, src, own);
}

void imageToRGBA(image::RGBA* dst, const image::Image& src) {
    if (dst == nullptr) throw Fault("dst can't be nil");
    if (const auto* rgba = dynamic_cast<const image::RGBA*>(&src)) {
        *dst = *rgba;
        return;
    }
    const image::Rectangle b = src.Bounds();
    const int w = std::max(b.Dx(), 0), h = std::max(b.Dy(), 0);
    const std::size_t size = std::size_t(h) * 4 * std::size_t(w);
    // The pixels dst already has are reused when large enough; a 3x2 image needs 24 bytes.
    if (dst->Pix.size() < size) {
        auto storage = std::make_shared<std::vector<std::uint8_t>>(size);
        dst->Pix = std::span(storage->data(), size);
        dst->Storage = storage;
    }
    dst->Stride = 4 * w;
    dst->Rect = b;
    const auto* ycbcr = dynamic_cast<const image::YCbCr*>(&src);
    // Only 4:4:4 takes the native path; other ratios go through At, which reports every pixel
    // opaque.
    if (ycbcr != nullptr && ycbcr->SubsampleRatio == image::YCbCrSubsampleRatio::Ratio444) {
        i444ToRGBA(*dst, *ycbcr);
        return;
    }
    std::size_t i = 0;
    for (int y = b.Min.Y; y < b.Max.Y; ++y) {
        for (int x = b.Min.X; x < b.Max.X; ++x, i += 4) {
            const image::Color c = src.At(x, y);
            dst->Pix[i] = std::uint8_t(c.R >> 8);
            dst->Pix[i + 1] = std::uint8_t(c.G >> 8);
            dst->Pix[i + 2] = std::uint8_t(c.B >> 8);
            dst->Pix[i + 3] = std::uint8_t(c.A >> 8);
        }
    }
}

void i444ToI420(std::uint8_t* buffer, image::YCbCr& img) {
    const int h = img.Rect.Dy();
    // A quarter of a full-resolution chroma plane: CStride 640 and h 480 give 76800 bytes per
    // plane, Cb first, then Cr.
    const std::size_t cLen = std::size_t(img.CStride) * std::size_t(h) / 4;
    i444ToI420Native(buffer, buffer + cLen, img.Cb.data(), img.Cr.data(), img.CStride, h);
    img.Cb = std::span(buffer, cLen);
    img.Cr = std::span(buffer + cLen, cLen);
    img.CStride /= 2;
    img.SubsampleRatio = image::YCbCrSubsampleRatio::Ratio420;
}

void i422ToI420(std::uint8_t* buffer, image::YCbCr& img) {
    const int h = img.Rect.Dy();
    // 4:2:2 chroma is already half width, so only the rows halve and CStride stays: CStride 320
    // and h 480 give 76800.
    const std::size_t cLen = std::size_t(img.CStride) * std::size_t(h / 2);
    i422ToI420Native(buffer, buffer + cLen, img.Cb.data(), img.Cr.data(), img.CStride, h);
    img.Cb = std::span(buffer, cLen);
    img.Cr = std::span(buffer + cLen, cLen);
    img.SubsampleRatio = image::YCbCrSubsampleRatio::Ratio420;
}

void rgbaToI444(image::YCbCr& dst, const image::RGBA& src) {
    // The native routine gets no strides, only width and height, so the planes must be packed as
    // ownPlanes lays them out.
    rgbaToI444(dst.Y.data(), dst.Cb.data(), dst.Cr.data(), src.Pix.data(), src.Rect.Dx(),
               src.Rect.Dy());
}

void i444ToRGBA(image::RGBA& dst, const image::YCbCr& src) {
    i444ToRGBANative(dst.Pix.data(), src.Y.data(), src.Cb.data(), src.Cr.data(), src.Rect.Dx(),
                     src.Rect.Dy());
}

ReaderPtr ToI420(ReaderPtr r) {
    // One state per wrapped reader, so its reusable 4:4:4 planes are never shared between readers.
    auto state = std::make_shared<ToI420State>();
    return MakeReader([r = std::move(r), state]() -> ReadResult {
        ReadResult in = r->Read();
        if (!in.err.ok()) return {nullptr, noopRelease, in.err};
        // A header of its own for every image, so that one handed out earlier never changes.
        auto out = std::make_shared<image::YCbCr>();
        fillYCbCr(out.get(), *in.data, state->own);
        const ReleaseFunc sourceRelease = in.release;

        Buffer chroma;
        switch (out->SubsampleRatio) {
            // 4:2:0 needs no chroma buffer and keeps the source planes.
            case image::YCbCrSubsampleRatio::Ratio420: break;
            case image::YCbCrSubsampleRatio::Ratio444: {
                const std::size_t cLen = std::size_t(out->CStride) * out->Rect.Dy() / 4;
                chroma = chromaPool().take(2 * cLen);
                i444ToI420(chroma->data(), *out);
                break;
            }
            case image::YCbCrSubsampleRatio::Ratio422: {
                const std::size_t cLen =
                    std::size_t(out->CStride) * std::size_t(out->Rect.Dy() / 2);
                chroma = chromaPool().take(2 * cLen);
                i422ToI420(chroma->data(), *out);
                break;
            }
            default:
                // The consumer never gets this item, so the source item is released here.
                if (sourceRelease) sourceRelease();
                return {nullptr, noopRelease,
                        Error("unsupported pixel format: " +
                              std::string(image::RatioName(out->SubsampleRatio)))};
        }
        if (chroma) {
            // The luma plane stays the source's; both storages live as long as the image.
            out->Storage = std::make_shared<std::pair<std::shared_ptr<const void>, Buffer>>(
                out->Storage, chroma);
        }
        // After the consumer calls this, the pool may hand the chroma buffer to another image, so
        // this image's chroma must not be read any more.
        ReleaseFunc release = [sourceRelease, chroma]() {
            if (chroma) chromaPool().give(chroma);
            if (sourceRelease) sourceRelease();
        };
        return {std::move(out), std::move(release), {}};
    });
}

}  // namespace sorvane::io::video
