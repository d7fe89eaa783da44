// Frame conversion: ToI420 hands the VP8 encoder every image as planar 4:2:0 YCbCr (the camera's
// frames pass through untouched), and imageToRGBA serves the frame copy's fallback.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sorvane/pkg/image/image.h"
#include "sorvane/pkg/io/video/video.h"

namespace sorvane::io::video {

// A transform: each Read gives the source's next image as 4:2:0 YCbCr. A 4:2:0 image comes back
// with its planes shared; 4:4:4 and 4:2:2 chroma is averaged down into a pooled buffer that the
// release function gives back. Other ratios fail with "unsupported pixel format: <ratio name>".
// The image read from the source is never modified. One transform serves one thread.
ReaderPtr ToI420(ReaderPtr r);

// Fills `dst` from any image: a YCbCr source lends its header (planes shared); any other source
// is converted into 4:4:4 planes that `dst` owns (RGBA through rgbaToI444, anything else pixel by
// pixel with the JFIF conversion). Throws Fault("dst can't be nil") on a null destination.
void imageToYCbCr(image::YCbCr* dst, const image::Image& src);
// Fills `dst` from any image: an RGBA source lends its header; a 4:4:4 YCbCr source goes through
// i444ToRGBA; anything else is taken pixel by pixel. Throws Fault("dst can't be nil").
void imageToRGBA(image::RGBA* dst, const image::Image& src);

// Turn the image's chroma into 4:2:0 inside `buffer` (2 x cLen bytes: Cb, then Cr) and point the
// image at it; cLen is CStride x height / 4 for 4:4:4 and CStride x (height / 2) for 4:2:2.
void i444ToI420(std::uint8_t* buffer, image::YCbCr& img);
void i422ToI420(std::uint8_t* buffer, image::YCbCr& img);

// Pixel conversions between RGBA and 4:4:4 YCbCr planes of the same size.
void rgbaToI444(image::YCbCr& dst, const image::RGBA& src);
void i444ToRGBA(image::RGBA& dst, const image::YCbCr& src);

}  // namespace sorvane::io::video
