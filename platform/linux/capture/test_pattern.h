// The synthetic cameras' picture: colour bars, a box that moves with every frame, and the frame
// counter twice: as decimal digits for people and as a row of 16 black or white blocks across
// the top for programs (bit 15 at the left), which survives lossy coding and can be read back.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::capture {

class TestPattern {
  public:
    // For frames of even width and height.
    TestPattern(int width, int height);

    // Frame `counter` as planar I420 (Y, then Cb, then Cr; strides w and w/2) into `dst` of
    // w*h*3/2 bytes.
    void drawI420(std::uint32_t counter, std::uint8_t* dst);
    // The same frame packed as YUY2 (2*w*h bytes) or NV12 (w*h*3/2 bytes).
    void drawYUY2(std::uint32_t counter, std::uint8_t* dst);
    void drawNV12(std::uint32_t counter, std::uint8_t* dst);

  private:
    int w_;
    int h_;
    std::vector<std::uint8_t> background_;  // I420 bars, drawn once
    std::vector<std::uint8_t> frame_;       // I420 scratch for the packed forms
};

// The counter's low 16 bits read back from a luma plane of the pattern; nothing when a block is
// neither clearly black nor clearly white (not the pattern, or damaged beyond reading).
std::optional<std::uint16_t> readFrameCounter(const std::uint8_t* y, int stride, int width,
                                              int height);

}  // namespace platform::capture
