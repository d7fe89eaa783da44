/*
 * Produces 4:2:0 test-pattern images with a rising frame counter for encoder tests, and decodes
 * VP8 frames back to their size and counter. PatternSource draws at its current size on each
 * next(), so resize() takes effect from the following image; reader() hands next() to an encoder.
 * Vp8Decoder keeps one libvpx context across decode() calls, so frames must be fed in stream
 * order.
 */
#include "tests/codec/pattern_source.h"

#include <algorithm>

#include "platform/linux/capture/test_pattern.h"

namespace trevanik::testing {

PatternSource::PatternSource(int width, int height, bool noise)
    : w_(width), h_(height), noise_(noise) {}

void PatternSource::resize(int width, int height) {
    w_ = width;
    h_ = height;
}

std::shared_ptr<sorvane::image::YCbCr> PatternSource::next() {
    auto img = sorvane::image::NewYCbCr(sorvane::image::Rect(0, 0, w_, h_),
                                        sorvane::image::YCbCrSubsampleRatio::Ratio420);
    // NewYCbCr lays the three planes out one after the other, as I420.
    platform::capture::TestPattern pattern(w_, h_);
    pattern.drawI420(counter_++, img->Y.data());
    if (noise_) {
        // Noise starts at row h/6 (index 51200 for 640x480) and touches luma only; each sample
        // moves by (seed_ >> 27) − 16, a value from −16 to 15, then is clamped to 0..255.
        for (std::size_t i = std::size_t(w_) * (h_ / 6); i < img->Y.size(); ++i) {
            seed_ = seed_ * 1664525u + 1013904223u;
            img->Y[i] = std::uint8_t(std::clamp(int(img->Y[i]) + int(seed_ >> 27) - 16, 0, 255));
        }
    }
    return img;
}

sorvane::io::video::ReaderPtr PatternSource::reader() {
    return sorvane::io::video::MakeReader([this]() -> sorvane::io::video::ReadResult {
        return {next(), sorvane::io::noopRelease, {}};
    });
}

Vp8Decoder::Vp8Decoder() {
    vpx_codec_dec_init(&ctx_, vpx_codec_vp8_dx(), nullptr, 0);
}
Vp8Decoder::~Vp8Decoder() {
    vpx_codec_destroy(&ctx_);
}

std::optional<Vp8Decoder::Picture> Vp8Decoder::decode(std::span<const std::uint8_t> frame) {
    if (vpx_codec_decode(&ctx_, frame.data(), unsigned(frame.size()), nullptr, 0) != VPX_CODEC_OK) {
        return std::nullopt;
    }
    vpx_codec_iter_t iter = nullptr;
    const vpx_image_t* img = vpx_codec_get_frame(&ctx_, &iter);
    if (img == nullptr) return std::nullopt;
    Picture p;
    p.width = int(img->d_w);
    p.height = int(img->d_h);
    p.counter =
        platform::capture::readFrameCounter(img->planes[0], img->stride[0], p.width, p.height);
    return p;
}

}  // namespace trevanik::testing
