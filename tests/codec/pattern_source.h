// Video sources for encoder tests: the synthetic cameras' test pattern as 4:2:0 images, and a
// VP8 decoder that reads the pattern's frame counter back.
#pragma once

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorvane/pkg/image/image.h"
#include "sorvane/pkg/io/video/video.h"

namespace trevanik::testing {

// Images of the test pattern with counters 0, 1, 2, ... . With `noise`, every luma sample below
// the counter band gets a random offset, so that the content is costly to code.
class PatternSource {
  public:
    PatternSource(int width, int height, bool noise = false);
    sorvane::io::video::ReaderPtr reader();
    // The next image; a fresh buffer each time.
    std::shared_ptr<sorvane::image::YCbCr> next();
    void resize(int width, int height);

  private:
    int w_, h_;
    bool noise_;
    std::uint32_t counter_ = 0;
    std::uint32_t seed_ = 12345;
};

class Vp8Decoder {
  public:
    Vp8Decoder();
    ~Vp8Decoder();
    Vp8Decoder(const Vp8Decoder&) = delete;
    Vp8Decoder& operator=(const Vp8Decoder&) = delete;

    struct Picture {
        int width = 0, height = 0;
        std::optional<std::uint16_t> counter;
    };
    // Decodes one compressed frame; nothing when libvpx refuses it.
    std::optional<Picture> decode(std::span<const std::uint8_t> frame);

  private:
    vpx_codec_ctx_t ctx_{};
};

// Whether a compressed VP8 frame is a key frame (bit 0 of its first byte is clear).
inline bool isKeyFrame(std::span<const std::uint8_t> frame) {
    return !frame.empty() && (frame[0] & 1) == 0;
}

}  // namespace trevanik::testing
