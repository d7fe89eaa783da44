// A running capture: a streaming thread that hands every captured buffer to deliverBuffer.
// Destroying it stops the thread; no callback runs once the destructor has returned.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/linux/capture/capture.h"

namespace platform::capture {

class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
};

// The capture format for a recording of `width` x `height`: the first capability of that size
// whose format the frame conversion understands (YUY2 or NV12), in the device's order. Zero
// when there is none.
std::uint32_t chooseFormat(const std::vector<resolutionEntry>& caps, int width, int height);

}  // namespace platform::capture
