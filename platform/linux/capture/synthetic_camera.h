// The synthetic cameras (see platform/linux/synthetic/synthetic.h): each draws the moving test
// pattern at its frame rate in a format of its capability list and sends it through the same
// conversion as a real device's buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/capture/capture.h"
#include "platform/linux/capture/capture_stream.h"

namespace platform::capture::synthetic_camera {

// Names of the synthetic cameras, in list order; their behaviours are in the names.
std::vector<std::string> names();
bool isSynthetic(const std::string& name);

// 0, or 1 with "failed to get config" for a camera told to fail opening.
int readCapabilities(const std::string& name, std::vector<resolutionEntry>& out,
                     const char** reason);

// Starts the camera's streaming thread for a recording of cam->width x cam->height.
std::unique_ptr<CaptureStream> startStream(const std::string& name,
                                           const std::vector<resolutionEntry>& caps,
                                           cameraHandle* cam, const char** reason);

// Frames the named camera's latest recording has handed to its callback so far (0 before the
// first recording), so that a test can wait until a reader that does not read has fallen behind.
std::uint64_t framesDelivered(const std::string& name);

}  // namespace platform::capture::synthetic_camera
