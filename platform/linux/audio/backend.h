// What each audio back end provides to the context and devices of audio.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/audio/audio.h"

namespace platform::audio {

// A capture that has been set up; destroying it stops it and waits for the data callback.
class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    virtual Result start() = 0;
};

class Backend {
  public:
    virtual ~Backend() = default;
    virtual const char* name() const = 0;
    virtual Result captureDevices(std::vector<DeviceInfo>& out) = 0;
    // Sets up (without starting) a capture from `id` (null: the default capture device) with a
    // configuration whose format, channel count, rate and period are all filled in.
    virtual Result openCapture(const DeviceId* id, const DeviceConfig& config,
                               std::unique_ptr<CaptureStream>& out) = 0;
};

// Null when no server answers; `result` then says why.
std::unique_ptr<Backend> makePulseBackend(const std::string& server, const LogCallback& log,
                                          Result& result);
std::unique_ptr<Backend> makeNullBackend();
std::unique_ptr<Backend> makeSyntheticBackend();

}  // namespace platform::audio
