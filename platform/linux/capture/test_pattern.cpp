/*
 * Builds a synthetic camera picture. The constructor paints a black band and eight colour bars
 * into an I420 background once. Each draw copies that background and adds the frame counter as 16
 * black or white blocks, a moving box and decimal digits. drawYUY2 and drawNV12 first render I420
 * into the frame_ scratch buffer and then repack it, so all three formats show the same pixels.
 * readFrameCounter works out the band and block edges with the same formulas as the drawing, so
 * the two must change together.
 */
#include "platform/linux/capture/test_pattern.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace platform::capture {

namespace {

constexpr int kBits = 16;
constexpr std::uint8_t kBlack = 16;
constexpr std::uint8_t kWhite = 235;

struct Yuv {
    std::uint8_t y, u, v;
};

// 75% colour bars: white, yellow, cyan, green, magenta, red, blue, black (BT.601 studio range).
constexpr std::array<Yuv, 8> kBars{{{180, 128, 128},
                                    {162, 44, 142},
                                    {131, 156, 44},
                                    {112, 72, 58},
                                    {84, 184, 198},
                                    {65, 100, 212},
                                    {35, 212, 114},
                                    {16, 128, 128}}};

// Digits 0-9 in a 5 x 7 grid, one row per byte, bit 4 at the left.
constexpr std::uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}};

// The counter band across the top: one block per bit.
int bandHeight(int h) {
    // A sixth of the height rounded down to even, at least 2. For example, h = 480 gives 80, and h
    // = 8 gives 8/6 = 1, then 0 after &~1, then 2. It is even so that fill, which drops odd
    // coordinates, still covers the whole band.
    return std::max(2, (h / 6) & ~1);
}

// One I420 frame to draw into.
struct Canvas {
    std::uint8_t* y;
    int w, h;

    std::uint8_t* u() const { return y + std::size_t(w) * std::size_t(h); }
    std::uint8_t* v() const { return u() + std::size_t(w / 2) * std::size_t(h / 2); }

    // Fills [x0, x1) x [y0, y1), all even, with one colour.
    void fill(int x0, int y0, int x1, int y1, Yuv c) const {
        // Edges are forced even because each chroma sample covers a 2 x 2 block of luma. Clamping
        // lets callers pass rectangles that stick out of the frame, as drawNumber's plate does
        // near the edges.
        x0 = std::clamp(x0 & ~1, 0, w), x1 = std::clamp(x1 & ~1, 0, w);
        y0 = std::clamp(y0 & ~1, 0, h), y1 = std::clamp(y1 & ~1, 0, h);
        if (x1 <= x0 || y1 <= y0) return;
        for (int r = y0; r < y1; ++r) std::memset(y + std::size_t(r) * w + x0, c.y, x1 - x0);
        const int cw = w / 2;
        for (int r = y0 / 2; r < y1 / 2; ++r) {
            std::memset(u() + std::size_t(r) * cw + x0 / 2, c.u, (x1 - x0) / 2);
            std::memset(v() + std::size_t(r) * cw + x0 / 2, c.v, (x1 - x0) / 2);
        }
    }
};

// Draws `number` in decimal with its top-left glyph pixel at (x, y). Each glyph pixel is a scale x
// scale square, on a black plate that reaches two glyph pixels beyond the digits on every side, so
// the white digits stay readable over the bars.
void drawNumber(const Canvas& c, std::uint32_t number, int x, int y, int scale) {
    char text[16];
    int n = 0;
    // Digits come out least significant first, so text holds them reversed; the do-while still
    // writes one '0' for zero. A 32-bit value needs at most 10 of the 16 places.
    do {
        text[n++] = char('0' + number % 10);
        number /= 10;
    } while (number != 0);
    // Each cell is 6 glyph pixels wide: 5 columns of glyph and 1 of gap. The plate's bottom edge y
    // + 9*scale is 7 rows of glyph plus 2 of margin.
    const int cell = 6 * scale;
    c.fill(x - 2 * scale, y - 2 * scale, x + n * cell + 2 * scale, y + 9 * scale,
           {kBlack, 128, 128});
    for (int i = 0; i < n; ++i) {
        const auto& glyph = kDigits[text[n - 1 - i] - '0'];
        for (int row = 0; row < 7; ++row) {
            for (int col = 0; col < 5; ++col) {
                if (!(glyph[row] & (0x10 >> col))) continue;
                const int px = x + i * cell + col * scale;
                const int py = y + row * scale;
                c.fill(px, py, px + scale, py + scale, {kWhite, 128, 128});
            }
        }
    }
}

}  // namespace

// Odd sizes round down to even. Both buffers hold w_*h_*3/2 bytes, for example 460800 for 640 x
// 480.
TestPattern::TestPattern(int width, int height)
    : w_(width & ~1),
      h_(height & ~1),
      background_(std::size_t(w_) * h_ * 3 / 2),
      frame_(background_.size()) {
    const Canvas c{background_.data(), w_, h_};
    const int band = bandHeight(h_);
    c.fill(0, 0, w_, band, {kBlack, 128, 128});
    // Integer edges w*i/8 let the eight bars tile the width without gaps even when w is not a
    // multiple of 8.
    for (int i = 0; i < 8; ++i) c.fill(w_ * i / 8, band, w_ * (i + 1) / 8, h_, kBars[i]);
}

void TestPattern::drawI420(std::uint32_t counter, std::uint8_t* dst) {
    std::memcpy(dst, background_.data(), background_.size());
    const Canvas c{dst, w_, h_};
    const int band = bandHeight(h_);
    for (int bit = 0; bit < kBits; ++bit) {
        // Block `bit` shows counter bit kBits - 1 - bit, and bits above 15 are never shown. For
        // example, counter 5 lights blocks 13 and 15.
        const bool set = (counter >> (kBits - 1 - bit)) & 1;
        c.fill(w_ * bit / kBits, 0, w_ * (bit + 1) / kBits, band,
               {set ? kWhite : kBlack, 128, 128});
    }
    // A box that crosses the bars from left to right, 8 pixels a frame.
    const int box = std::max(2, (h_ / 8) & ~1);
    // The box starts at x = (counter*8) mod span and wraps to the left before it would leave the
    // frame. At 640 x 480 the box is 60 and span is 580, so counter 80 gives 640 mod 580 = 60. The
    // 64-bit product avoids overflow, and max(1, ...) keeps the modulus non-zero.
    const int span = std::max(1, w_ - box);
    const int x = int((std::uint64_t(counter) * 8) % std::uint64_t(span));
    const int y = band + (h_ - band) / 2;
    c.fill(x, y, x + box, y + box, {235, 128, 128});
    // The digits scale with the height: 480 rows give scale 5, which makes a 30-pixel digit cell.
    drawNumber(c, counter, w_ / 16, band + h_ / 16, std::max(1, h_ / 96));
}

// Packs each pixel pair as Y0 Cb Y1 Cr into dst of 2*w_*h_ bytes. Two luma rows share one chroma
// row through r / 2.
void TestPattern::drawYUY2(std::uint32_t counter, std::uint8_t* dst) {
    drawI420(counter, frame_.data());
    const std::uint8_t* y = frame_.data();
    const std::uint8_t* u = y + std::size_t(w_) * h_;
    const std::uint8_t* v = u + std::size_t(w_ / 2) * (h_ / 2);
    for (int r = 0; r < h_; ++r) {
        const std::uint8_t* yr = y + std::size_t(r) * w_;
        const std::uint8_t* ur = u + std::size_t(r / 2) * (w_ / 2);
        const std::uint8_t* vr = v + std::size_t(r / 2) * (w_ / 2);
        std::uint8_t* out = dst + std::size_t(r) * w_ * 2;
        for (int c = 0; c < w_; c += 2, out += 4) {
            out[0] = yr[c];
            out[1] = ur[c / 2];
            out[2] = yr[c + 1];
            out[3] = vr[c / 2];
        }
    }
}

// Luma is copied as is, and Cb and Cr are interleaved pairwise. n / 4 is the size of each chroma
// plane, for example 76800 at 640 x 480.
void TestPattern::drawNV12(std::uint32_t counter, std::uint8_t* dst) {
    drawI420(counter, frame_.data());
    const std::size_t n = std::size_t(w_) * h_;
    std::memcpy(dst, frame_.data(), n);
    const std::uint8_t* u = frame_.data() + n;
    const std::uint8_t* v = u + n / 4;
    std::uint8_t* uv = dst + n;
    for (std::size_t i = 0; i < n / 4; ++i) {
        uv[2 * i] = u[i];
        uv[2 * i + 1] = v[i];
    }
}

std::optional<std::uint16_t> readFrameCounter(const std::uint8_t* y, int stride, int width,
                                              int height) {
    // Rounds the height to even, as the constructor does, so the band height matches what drawI420
    // painted.
    const int band = bandHeight(height & ~1);
    std::uint16_t value = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const int x0 = width * bit / kBits;
        const int x1 = width * (bit + 1) / kBits;
        // The middle half of the block, away from edges that coding smears.
        const int bx0 = x0 + (x1 - x0) / 4, bx1 = x1 - (x1 - x0) / 4;
        const int by0 = band / 4, by1 = band - band / 4;
        long sum = 0, count = 0;
        for (int r = by0; r < by1; ++r) {
            for (int c = bx0; c < bx1; ++c, ++count) sum += y[std::size_t(r) * stride + c];
        }
        // A block too small to leave any sampled pixel gives no answer rather than a wrong zero
        // bit.
        if (count == 0) return std::nullopt;
        const long mean = sum / count;
        // The 0..255 range splits into thirds: a mean of 170 or more is a set bit, and 85 or less
        // is a clear bit. Anything between rejects the whole read. Drawn blocks are 16 and 235,
        // far from both limits.
        if (mean >= 170) {
            value = std::uint16_t(value | (1u << (kBits - 1 - bit)));
        } else if (mean > 85) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace platform::capture
