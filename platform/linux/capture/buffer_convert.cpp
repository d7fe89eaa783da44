/*
 * Recognises a captured frame's layout by its byte length alone and rewrites it as planar I420
 * into the camera record's buffer. deliverBuffer computes the NV12 and YUY2 sizes from cam->width
 * and cam->height, takes the first one within kTolerance, runs the matching converter, and calls
 * imageCallback only after a conversion has run. Both converters limit their reads to `length`, so
 * a short buffer leaves the rest of the destination as it was.
 */
#include "platform/linux/capture/buffer_convert.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform::capture {

namespace {

// The size ranges can overlap for tiny frames. For example, at 4×2 the NV12 size is 12 and the
// YUY2 size is 16, and a 16-byte buffer falls within 12±10, so it is treated as NV12.
constexpr long kTolerance = 10;

bool near(long length, long expected) {
    return length >= expected - kTolerance && length <= expected + kTolerance;
}

}  // namespace

void nv12ToI420(std::uint8_t* dst, const std::uint8_t* src, std::size_t length, int w, int h) {
    const std::size_t n = std::size_t(w) * std::size_t(h);
    // q is the size of one chroma plane. For 640×480, n is 307200 and q is 76800.
    const std::size_t q = n / 4;
    std::memcpy(dst, src, std::min(n, length));
    // A buffer no longer than the Y plane leaves Cb and Cr untouched.
    if (length <= n) return;
    std::uint8_t* cb = dst + n;
    std::uint8_t* cr = cb + q;
    const std::uint8_t* uv = src + n;
    // NV12 interleaves Cb and Cr after the Y plane. For example, a buffer of n + 10 bytes fills 5
    // Cb and 5 Cr samples.
    const std::size_t pairs = std::min(q, (length - n) / 2);
    for (std::size_t i = 0; i < pairs; ++i) {
        cb[i] = uv[2 * i];
        cr[i] = uv[2 * i + 1];
    }
}

void yuy2ToI420(std::uint8_t* dst, const std::uint8_t* src, std::size_t length, int w, int h) {
    const std::size_t n = std::size_t(w) * std::size_t(h);
    const std::size_t rowBytes = 2 * std::size_t(w);
    const std::size_t cw = std::size_t(w) / 2;
    std::uint8_t* y = dst;
    std::uint8_t* cb = dst + n;
    std::uint8_t* cr = cb + n / 4;
    // Each pass takes two source rows, because I420 has one chroma row for every two luma rows. An
    // odd last row is left unconverted.
    for (int r = 0; r + 1 < h; r += 2) {
        const std::uint8_t* a = src + std::size_t(r) * rowBytes;
        const std::uint8_t* b = a + rowBytes;
        std::uint8_t* y0 = y + std::size_t(r) * std::size_t(w);
        std::uint8_t* y1 = y0 + w;
        std::uint8_t* u = cb + std::size_t(r / 2) * cw;
        std::uint8_t* v = cr + std::size_t(r / 2) * cw;
        // Only the last pair of rows of a short buffer needs the bound checked per group.
        const bool whole = std::size_t(r + 2) * rowBytes <= length;
        for (int c = 0; c + 1 < w; c += 2, a += 4, b += 4) {
            // b + 4 is the end of this group's bytes in the second row, the furthest byte read.
            if (!whole && std::size_t(b + 4 - src) > length) return;
            y0[c] = a[0];
            y0[c + 1] = a[2];
            y1[c] = b[0];
            y1[c + 1] = b[2];
            // A YUY2 group is laid out as Y0 U Y1 V. The two rows' chroma values are averaged and
            // rounded down, for example (100 + 103) >> 1 = 101.
            u[c / 2] = std::uint8_t((a[1] + b[1]) >> 1);
            v[c / 2] = std::uint8_t((a[3] + b[3]) >> 1);
        }
    }
}

void deliverBuffer(cameraHandle* cam, const std::uint8_t* data, std::size_t length) {
    // 32-bit sizes, as the capture record carries them.
    const std::int32_t n = cam->width * cam->height;
    // For example, 640×480 gives n = 307200, an NV12 size of 460800 and a YUY2 size of 614400.
    const long nv12 = long(n) + n / 2;
    const long yuy2 = 2L * n;
    const long len = long(length);
    if (near(len, nv12)) {
        nv12ToI420(cam->buf, data, length, cam->width, cam->height);
    } else if (near(len, yuy2)) {
        yuy2ToI420(cam->buf, data, length, cam->width, cam->height);
    } else {
        char line[128];
        const int size = std::snprintf(
            line, sizeof line, "Unexpected buffer size: %ld (expected NV12=%ld or YUY2=%ld)\n", len,
            nv12, yuy2);
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, line, std::size_t(size));
        return;
    }
    // A null callback means the frame is converted but nobody is told.
    if (cam->imageCallback != nullptr) cam->imageCallback(cam);
}

}  // namespace platform::capture
