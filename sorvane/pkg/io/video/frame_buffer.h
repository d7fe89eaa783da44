// Copy buffer for images: one byte array reused for every copy; the copy made last stays valid
// until the next StoreCopy.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sorvane/pkg/image/image.h"

namespace sorvane::io::video {

class FrameBuffer {
  public:
    // YCbCr and RGBA images are copied plane by plane with their header (rectangle, strides,
    // chroma ratio); any other image is first turned into RGBA.
    image::ImagePtr StoreCopy(const image::Image& src);

  private:
    std::shared_ptr<std::vector<std::uint8_t>> buffer_;
    std::shared_ptr<image::Image> tmp_;
};

}  // namespace sorvane::io::video
