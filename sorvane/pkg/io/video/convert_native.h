// Whole-plane pixel routines behind the frame conversions and scalers of convert.h and scale.h.
#pragma once

#include <cstdint>

namespace sorvane::io::video {

// 4:4:4 chroma -> 4:2:0: each output sample is the truncated mean of a 2 x 2 block; rows of
// stride / 2 samples, height / 2 rows. Nothing when height < 2 or stride < 2.
void i444ToI420Native(std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* srcCb,
                      const std::uint8_t* srcCr, int stride, int height);
// 4:2:2 chroma -> 4:2:0: each output sample is the truncated mean of two rows; the stride stays.
// Nothing when height < 2 or stride < 1.
void i422ToI420Native(std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* srcCb,
                      const std::uint8_t* srcCr, int stride, int height);
// 4:4:4 YCbCr planes of width x height (dense) -> RGBA pixels, alpha 255.
void i444ToRGBANative(std::uint8_t* rgba, const std::uint8_t* y, const std::uint8_t* cb,
                      const std::uint8_t* cr, int width, int height);
// RGBA pixels (dense, width x height) -> dense 4:4:4 Y, Cb, Cr planes.
void rgbaToI444(std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* rgba,
                int width, int height);

// Single-pixel forms of the two conversions above.
void rgbaToYCbCrPixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t& y,
                      std::uint8_t& cb, std::uint8_t& cr);
void yCbCrToRGBAPixel(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t& r,
                      std::uint8_t& g, std::uint8_t& b);

// Packed 4:2:2 (two pixels in four bytes) -> planar Y (w x h), U and V (w / 2 x h); the byte
// orders Y0 U Y1 V and U Y0 V Y1.
void unpackYUYV(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, const std::uint8_t* packed,
                int width, int height);
void unpackUYVY(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, const std::uint8_t* packed,
                int width, int height);

// Destination pixel (x, y) = source pixel (x * sw / dw, y * sh / dh), `bpp` bytes per pixel.
void fastNearestNeighbor(std::uint8_t* dst, const std::uint8_t* src, int bpp, int dw, int dh,
                         int dstStride, int sw, int sh, int srcStride);
// Box sampling into a cleared accumulator of dstStride * dh entries: low 16 bits the sum,
// high 16 bits the count; samples that receive nothing keep their value.
void fastBoxSampling(std::uint8_t* dst, const std::uint8_t* src, int bpp, int dw, int dh,
                     int dstStride, int sw, int sh, int srcStride, std::uint32_t* accumulator);

}  // namespace sorvane::io::video
