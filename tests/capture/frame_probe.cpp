/*
 * Routes each frame the capture routines deliver to the probe attached to that camera record. The
 * callback stored in imageCallback is a plain function, so a global map from record to probe,
 * under its own mutex, lets it find its probe; it copies the I420 image and wakes any waiters.
 */
#include "tests/capture/frame_probe.h"

#include <map>

namespace trevanik::testing {

namespace {

// Held by the callback for the whole delivery, so a probe cannot be removed from the map and
// destroyed halfway through.
std::mutex probesMu;
std::map<platform::capture::cameraHandle*, FrameProbe*>& probes() {
    static std::map<platform::capture::cameraHandle*, FrameProbe*> map;
    return map;
}

}  // namespace

FrameProbe::FrameProbe(platform::capture::cameraHandle& cam) : cam_(cam) {
    std::lock_guard lock(probesMu);
    // A second probe on the same camera replaces the first in the map.
    probes()[&cam] = this;
    cam.imageCallback = &FrameProbe::callback;
}

FrameProbe::~FrameProbe() {
    std::lock_guard lock(probesMu);
    probes().erase(&cam_);
}

void FrameProbe::callback(platform::capture::cameraHandle* cam) {
    std::lock_guard lock(probesMu);
    const auto it = probes().find(cam);
    if (it == probes().end()) return;
    FrameProbe* probe = it->second;
    // I420 is width*height bytes of Y plus a quarter of that each for Cb and Cr: 320x240 gives
    // 115200 bytes.
    const std::size_t size = std::size_t(cam->width) * cam->height * 3 / 2;
    {
        std::lock_guard frames(probe->mu_);
        probe->frames_.emplace_back(cam->buf, cam->buf + size);
    }
    probe->cv_.notify_all();
}

bool FrameProbe::waitFrames(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

std::size_t FrameProbe::count() const {
    std::lock_guard lock(mu_);
    return frames_.size();
}

std::vector<std::uint8_t> FrameProbe::frame(std::size_t i) const {
    std::lock_guard lock(mu_);
    return frames_.at(i);
}

}  // namespace trevanik::testing
