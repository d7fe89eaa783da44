/*
 * Whole-plane pixel routines on caller-supplied buffers. They cover chroma downsampling to 4:2:0
 * by truncated averaging, fixed-point conversion between RGB and YCbCr (per pixel and over dense
 * planes), unpacking of packed 4:2:2, and two integer scalers. No routine allocates. The box
 * sampler also needs an accumulator that the caller has cleared to zero.
 */
#include "sorvane/pkg/io/video/convert_native.h"

#include <algorithm>
#include <cstring>

namespace sorvane::io::video {

namespace {

// Results below are 8.8 fixed point (value x 256), so clamping to 0..65535 and keeping the high
// byte rounds down and saturates. For example, 200 x 256 + 359 x 100 = 87100 clamps to 65535 and
// gives 255.
std::uint8_t limit16(int v) {
    return std::uint8_t(std::clamp(v, 0, 65535) >> 8);
}

}  // namespace

void i444ToI420Native(std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* srcCb,
                      const std::uint8_t* srcCr, int stride, int height) {
    if (height < 2 || stride < 2) return;
    // An odd stride or odd height drops the last source column or row, because only complete 2 x 2
    // blocks are read.
    const int outStride = stride / 2;
    for (int r = 0; r < height / 2; ++r) {
        const int top = 2 * r * stride, bottom = top + stride;
        for (int x = 0; x < outStride; ++x) {
            const int a = top + 2 * x, b = bottom + 2 * x;
            // Four bytes sum to at most 1020, so int holds the sum, and the shift truncates: 10,
            // 11, 11, 11 gives 43 >> 2 = 10.
            cb[r * outStride + x] =
                std::uint8_t((srcCb[a] + srcCb[a + 1] + srcCb[b] + srcCb[b + 1]) >> 2);
            cr[r * outStride + x] =
                std::uint8_t((srcCr[a] + srcCr[a + 1] + srcCr[b] + srcCr[b + 1]) >> 2);
        }
    }
}

void i422ToI420Native(std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* srcCb,
                      const std::uint8_t* srcCr, int stride, int height) {
    if (height < 2 || stride < 1) return;
    for (int r = 0; r < height / 2; ++r) {
        const int top = 2 * r * stride, bottom = top + stride;
        for (int x = 0; x < stride; ++x) {
            // Vertical pairs only, so 3 and 4 give 7 >> 1 = 3. The column count stays the same
            // because 4:2:2 chroma is already halved horizontally.
            cb[r * stride + x] = std::uint8_t((srcCb[top + x] + srcCb[bottom + x]) >> 1);
            cr[r * stride + x] = std::uint8_t((srcCr[top + x] + srcCr[bottom + x]) >> 1);
        }
    }
}

void yCbCrToRGBAPixel(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t& r,
                      std::uint8_t& g, std::uint8_t& b) {
    // 359, 88, 183 and 454 are the JFIF factors scaled by 256. Neutral input y = 128, cb = cr =
    // 128 gives u = v = 0 and l = 32768, so r = g = b = 128.
    const int l = y * 256, u = cb - 128, v = cr - 128;
    r = limit16(l + 359 * v);
    g = limit16(l - 88 * u - 183 * v);
    b = limit16(l + 454 * u);
}

void rgbaToYCbCrPixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t& y,
                      std::uint8_t& cb, std::uint8_t& cr) {
    // The luma weights add up to 256, so white (255, 255, 255) keeps y = 255. The Cb weights add
    // up to 0, so any gray gives 32768 >> 8 = 128. The 32768 term keeps every sum between 128 and
    // 65408, so the shift never sees a negative value.
    y = std::uint8_t((77 * r + 150 * g + 29 * b) >> 8);
    cb = std::uint8_t((-43 * r - 85 * g + 128 * b + 32768) >> 8);
    cr = std::uint8_t((128 * r - 107 * g - 21 * b + 32768) >> 8);
}

void i444ToRGBANative(std::uint8_t* rgba, const std::uint8_t* y, const std::uint8_t* cb,
                      const std::uint8_t* cr, int width, int height) {
    // The planes are dense (stride equals width), so one flat index addresses all four arrays.
    const int n = width * height;
    for (int i = 0; i < n; ++i, rgba += 4) {
        yCbCrToRGBAPixel(y[i], cb[i], cr[i], rgba[0], rgba[1], rgba[2]);
        // Alpha is fixed at 255, because YCbCr carries no alpha. In the opposite direction,
        // rgbaToI444 skips the fourth byte.
        rgba[3] = 255;
    }
}

void rgbaToI444(std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr, const std::uint8_t* rgba,
                int width, int height) {
    const int n = width * height;
    for (int i = 0; i < n; ++i, rgba += 4)
        rgbaToYCbCrPixel(rgba[0], rgba[1], rgba[2], y[i], cb[i], cr[i]);
}

namespace {

// `first` and `second` are the byte offsets of the two luma samples in a group of four;
// `u` and `v` those of the chroma samples.
void unpack(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, const std::uint8_t* packed,
            int width, int height, int first, int second, int uAt, int vAt) {
    // Each four-byte group holds two pixels. For width 640 and height 2 that is 320 x 2 = 640
    // groups. Luma goes to consecutive pairs and chroma to one slot per group.
    const int groups = width / 2 * height;
    for (int i = 0; i < groups; ++i, packed += 4) {
        y[2 * i] = packed[first];
        y[2 * i + 1] = packed[second];
        u[i] = packed[uAt];
        v[i] = packed[vAt];
    }
}

}  // namespace

void unpackYUYV(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, const std::uint8_t* packed,
                int width, int height) {
    // YUYV order: luma at bytes 0 and 2, U at byte 1, V at byte 3.
    unpack(y, u, v, packed, width, height, 0, 2, 1, 3);
}

void unpackUYVY(std::uint8_t* y, std::uint8_t* u, std::uint8_t* v, const std::uint8_t* packed,
                int width, int height) {
    unpack(y, u, v, packed, width, height, 1, 3, 0, 2);
}

void fastNearestNeighbor(std::uint8_t* dst, const std::uint8_t* src, int bpp, int dw, int dh,
                         int dstStride, int sw, int sh, int srcStride) {
    for (int y = 0; y < dh; ++y) {
        // Integer division picks the source row. With sh = 5 and dh = 2, destination rows 0 and 1
        // read source rows 0 and 2.
        const std::uint8_t* srcRow = src + (y * sh / dh) * srcStride;
        std::uint8_t* dstRow = dst + y * dstStride;
        for (int x = 0; x < dw; ++x) {
            std::memcpy(dstRow + x * bpp, srcRow + (x * sw / dw) * bpp, std::size_t(bpp));
        }
    }
}

void fastBoxSampling(std::uint8_t* dst, const std::uint8_t* src, int bpp, int dw, int dh,
                     int dstStride, int sw, int sh, int srcStride, std::uint32_t* accumulator) {
    for (int sy = 0; sy < sh; ++sy) {
        // Each source row adds into one destination row. With sh = 4 and dh = 2, rows 0 and 1 go
        // to row 0, and rows 2 and 3 go to row 1.
        const int dy = sy * dh / sh;
        std::uint32_t* accRow = accumulator + dy * dstStride;
        const std::uint8_t* srcRow = src + sy * srcStride;
        int dx = 0;
        for (int sx = 0; sx < sw; ++sx) {
            for (int c = 0; c < bpp; ++c) {
                // One addition adds the byte to the low 16 bits and 1 to the high 16-bit count.
                accRow[dx * bpp + c] += srcRow[sx * bpp + c] + 0x10000u;
            }
            // The cell index moves on after the column is added, and by at most one step per
            // source column. With sw = 4 and dw = 2, columns 0 and 1 land in cell 0 and columns 2
            // and 3 in cell 1.
            if (dx * sw < sx * dw) ++dx;
        }
    }
    for (int y = 0; y < dh; ++y) {
        for (int i = 0; i < dw * bpp; ++i) {
            const std::uint32_t a = accumulator[y * dstStride + i];
            // A cell with count 0 is skipped and keeps its old byte. Otherwise the mean truncates:
            // 43 / 4 = 10.
            if (a >> 16) dst[y * dstStride + i] = std::uint8_t((a & 0xffff) / (a >> 16));
        }
    }
}

}  // namespace sorvane::io::video
