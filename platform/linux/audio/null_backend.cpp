// The back end when no sound server answers: the context works and lists no devices.
#include "platform/linux/audio/backend.h"

namespace platform::audio {

namespace {

class NullBackend final : public Backend {
  public:
    const char* name() const override { return "null"; }
    Result captureDevices(std::vector<DeviceInfo>&) override { return Result::Success; }
    Result openCapture(const DeviceId*, const DeviceConfig&,
                       std::unique_ptr<CaptureStream>&) override {
        return Result::DoesNotExist;
    }
};

}  // namespace

std::unique_ptr<Backend> makeNullBackend() {
    return std::make_unique<NullBackend>();
}

}  // namespace platform::audio
