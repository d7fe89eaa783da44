// The per-frame work of a running capture: one captured buffer, told apart as NV12 or YUY2 by its
// length alone, converted into planar I420 in the driver's buffer, then handed to the driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/capture/capture.h"

namespace platform::capture {

// Converts `data` into `cam->buf` and calls `cam->imageCallback`. A buffer whose length is
// within 10 bytes of neither the NV12 size (w*h*3/2, tested first) nor the YUY2 size (2*w*h) is
// dropped with a line on standard error. Never allocates; never reads past `length` bytes.
void deliverBuffer(cameraHandle* cam, const std::uint8_t* data, std::size_t length);

// The two conversions, for frames of even width and height: destination Y (w*h bytes, stride
// w), then Cb and Cr (w*h/4 bytes each, stride w/2). A source shorter than its full size is
// converted as far as it goes.
void nv12ToI420(std::uint8_t* dst, const std::uint8_t* src, std::size_t length, int w, int h);
void yuy2ToI420(std::uint8_t* dst, const std::uint8_t* src, std::size_t length, int w, int h);

}  // namespace platform::capture
