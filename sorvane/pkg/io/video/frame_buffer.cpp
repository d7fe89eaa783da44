/*
 * Copies an image into a byte vector kept by the FrameBuffer and returns a reused header pointing
 * at that copy. YCbCr images keep their planes and header fields. Any other image is turned into
 * RGBA first. A new vector is allocated only when a larger copy is needed.
 */
#include "sorvane/pkg/io/video/frame_buffer.h"

#include <algorithm>
#include <cstring>

namespace sorvane::io::video {

namespace {

// Copies the planes one after the other into the buffer and points `out` at their copies.
// The buffer grows (into new storage, so that an earlier copy never points at freed bytes) and
// never shrinks.
void copyPlanes(std::shared_ptr<std::vector<std::uint8_t>>& shared,
                std::initializer_list<std::span<std::uint8_t>> in,
                std::initializer_list<std::span<std::uint8_t>*> out) {
    // The planes go back to back, so the buffer needs their total length.
    std::size_t total = 0;
    for (auto p : in) total += p.size();
    // A larger buffer is a new vector. Earlier copies still hold the old one through their
    // Storage, so they never point at freed bytes. A buffer that is already large enough is reused
    // and overwritten.
    if (!shared || shared->size() < total) {
        shared = std::make_shared<std::vector<std::uint8_t>>(total);
    }
    auto& buffer = *shared;
    std::size_t at = 0;
    auto dst = out.begin();
    for (auto p : in) {
        // An empty span is skipped, because its data pointer may be null. The output still gets an
        // empty span at the current offset.
        if (!p.empty()) std::memcpy(buffer.data() + at, p.data(), p.size());
        **dst++ = std::span(buffer.data() + at, p.size());
        at += p.size();
    }
}

std::shared_ptr<image::RGBA> toRGBA(const image::Image& src) {
    auto b = src.Bounds();
    auto out = image::NewRGBA(b);
    for (int y = b.Min.Y; y < b.Max.Y; ++y) {
        for (int x = b.Min.X; x < b.Max.X; ++x) {
            auto c = src.At(x, y);
            auto i = static_cast<std::size_t>(out->PixOffset(x, y));
            // At returns 16-bit channels, and the high byte converts them to 8 bits: 0xffff gives
            // 255.
            out->Pix[i] = static_cast<std::uint8_t>(c.R >> 8);
            out->Pix[i + 1] = static_cast<std::uint8_t>(c.G >> 8);
            out->Pix[i + 2] = static_cast<std::uint8_t>(c.B >> 8);
            out->Pix[i + 3] = static_cast<std::uint8_t>(c.A >> 8);
        }
    }
    return out;
}

template <class T>
std::shared_ptr<T> reuse(std::shared_ptr<image::Image>& tmp) {
    // The header object is kept while sources keep the same kind. Switching between YCbCr and RGBA
    // sources makes a new header each time.
    auto same = std::dynamic_pointer_cast<T>(tmp);
    if (!same) {
        same = std::make_shared<T>();
        tmp = same;
    }
    return same;
}

}  // namespace

image::ImagePtr FrameBuffer::StoreCopy(const image::Image& src) {
    if (auto y = dynamic_cast<const image::YCbCr*>(&src)) {
        auto dst = reuse<image::YCbCr>(tmp_);
        dst->YStride = y->YStride;
        dst->CStride = y->CStride;
        dst->SubsampleRatio = y->SubsampleRatio;
        dst->Rect = y->Rect;
        copyPlanes(buffer_, {y->Y, y->Cb, y->Cr}, {&dst->Y, &dst->Cb, &dst->Cr});
        dst->Storage = buffer_;
        return dst;
    }
    std::shared_ptr<image::RGBA> converted;
    auto rgba = dynamic_cast<const image::RGBA*>(&src);
    // A source that is neither YCbCr nor RGBA is converted first, so it is copied twice: once into
    // the conversion, once into the buffer.
    if (rgba == nullptr) {
        converted = toRGBA(src);
        rgba = converted.get();
    }
    auto dst = reuse<image::RGBA>(tmp_);
    dst->Stride = rgba->Stride;
    dst->Rect = rgba->Rect;
    copyPlanes(buffer_, {rgba->Pix}, {&dst->Pix});
    dst->Storage = buffer_;
    return dst;
}

}  // namespace sorvane::io::video
