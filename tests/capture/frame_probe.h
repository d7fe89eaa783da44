// Receives the frames a capture delivers to its driver callback, for tests of the capture
// routines: keeps every frame's I420 bytes and lets a test wait for a number of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/linux/capture/capture.h"

namespace trevanik::testing {

class FrameProbe {
  public:
    // Hooks itself to `cam` (which must outlive it): sets cam->imageCallback.
    explicit FrameProbe(platform::capture::cameraHandle& cam);
    ~FrameProbe();
    FrameProbe(const FrameProbe&) = delete;
    FrameProbe& operator=(const FrameProbe&) = delete;

    // True once at least `n` frames have arrived.
    bool waitFrames(std::size_t n, std::chrono::milliseconds timeout);
    std::size_t count() const;
    std::vector<std::uint8_t> frame(std::size_t i) const;

  private:
    static void callback(platform::capture::cameraHandle* cam);

    platform::capture::cameraHandle& cam_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::vector<std::uint8_t>> frames_;
};

}  // namespace trevanik::testing
