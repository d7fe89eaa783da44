/*
 * Provides the synthetic cameras: a fixed table of names and behaviour words, one shared
 * capability list, and a stream that draws TestPattern frames on a ticker and feeds them through
 * deliverBuffer. startStream picks a format from caps with chooseFormat, builds a SyntheticStream
 * sized for that format and starts its ticker. Each delivered frame increments a per-name counter
 * in a mutex-guarded map, which framesDelivered reads. The counter is reset when a recording of
 * that name starts, not when it stops.
 */
#include "platform/linux/capture/synthetic_camera.h"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/linux/capture/buffer_convert.h"
#include "platform/linux/capture/test_pattern.h"
#include "platform/linux/synthetic/synthetic.h"

namespace platform::capture::synthetic_camera {

namespace {

using synthetic::Behaviour;
using synthetic::Mode;

using Camera = synthetic::Device;

// A camera whose behaviour mode is FailOpen fails readCapabilities, and one whose mode is
// FailRecord fails startStream. The names are matched exactly.
constexpr Camera kCameras[] = {
    {"Synthetic Camera", "healthy"},
    {"Synthetic Camera (stall)", "stall-after=30"},
    {"Synthetic Camera (silent)", "silent"},
    {"Synthetic Camera (fail-open)", "fail-open"},
    {"Synthetic Camera (fail-record)", "fail-record"},
};

// A compressed entry among them, as real cameras have, which the driver does not offer.
const std::vector<resolutionEntry> kCapabilities = {
    {640, 480, kFourccYUY2}, {1280, 720, kFourccYUY2},  {1280, 720, kFourccMJPG},
    {320, 240, kFourccNV12}, {1920, 1080, kFourccNV12},
};

// Frames handed on by each camera's latest recording.
std::mutex deliveredMu;
// The map is a function-local static, built on first use. It is touched only while deliveredMu is
// held.
std::unordered_map<std::string, std::uint64_t>& delivered() {
    static std::unordered_map<std::string, std::uint64_t> map;
    return map;
}

const Camera* find(const std::string& name) {
    for (const auto& c : kCameras) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

class SyntheticStream final : public CaptureStream {
  public:
    // raw_ is exactly the size deliverBuffer recognises. For example, 640×480 gives 460800 bytes
    // for NV12 and 614400 bytes for YUY2.
    SyntheticStream(std::string name, cameraHandle* cam, std::uint32_t fcc, Behaviour behaviour)
        : name_(std::move(name)),
          cam_(cam),
          fcc_(fcc),
          behaviour_(behaviour),
          pattern_(cam->width, cam->height),
          raw_(fcc == kFourccNV12 ? std::size_t(cam->width) * cam->height * 3 / 2
                                  : std::size_t(cam->width) * cam->height * 2) {}

    bool start() {
        {
            std::lock_guard lock(deliveredMu);
            // The reset happens before the ticker starts, so no tick of the new recording is
            // counted and then wiped, and counts from an earlier recording under the same name do
            // not carry over.
            delivered()[name_] = 0;
        }
        // The period is whole nanoseconds. For example, 30 fps gives 1e9/30 = 33333333 ns.
        const auto period = std::chrono::nanoseconds(1'000'000'000 / behaviour_.fps);
        return ticker_.start(period, [this](std::uint64_t n) { tick(std::uint32_t(n)); });
    }

  private:
    void tick(std::uint32_t counter) {
        // A tick that delivers rejects neither draws a frame nor counts one.
        if (!behaviour_.delivers(counter)) return;
        if (fcc_ == kFourccNV12) {
            pattern_.drawNV12(counter, raw_.data());
        } else {
            pattern_.drawYUY2(counter, raw_.data());
        }
        // This runs on the ticker thread. The count rises only after deliverBuffer, and with it
        // the image callback, has returned. The lock is not held during conversion.
        deliverBuffer(cam_, raw_.data(), raw_.size());
        std::lock_guard lock(deliveredMu);
        ++delivered()[name_];
    }

    std::string name_;
    cameraHandle* cam_;
    std::uint32_t fcc_;
    Behaviour behaviour_;
    TestPattern pattern_;
    std::vector<std::uint8_t> raw_;
    synthetic::Ticker ticker_;  // last: stopped before the rest goes
};

}  // namespace

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : kCameras) out.emplace_back(c.name);
    return out;
}

bool isSynthetic(const std::string& name) {
    return find(name) != nullptr;
}

int readCapabilities(const std::string& name, std::vector<resolutionEntry>& out,
                     const char** reason) {
    const Camera* camera = find(name);
    // An unknown name also reports "failed to get config" rather than not found.
    if (camera == nullptr || synthetic::behaviourOf(name, camera->words).mode == Mode::FailOpen) {
        *reason = kFailedToGetConfig;
        return 1;
    }
    out = kCapabilities;
    return 0;
}

std::unique_ptr<CaptureStream> startStream(const std::string& name,
                                           const std::vector<resolutionEntry>& caps,
                                           cameraHandle* cam, const char** reason) {
    const Camera* camera = find(name);
    // The behaviour is looked up with empty words when the camera is unknown, and that case is
    // refused just below.
    const Behaviour behaviour = synthetic::behaviourOf(name, camera ? camera->words : "");
    if (camera == nullptr || behaviour.mode == Mode::FailRecord) {
        *reason = kFailedToBuildGraph;
        return nullptr;
    }
    // With kCapabilities, 1280×720 picks YUY2 (the MJPG entry is skipped), 1920×1080 picks NV12,
    // and 800×600 finds nothing.
    const std::uint32_t fcc = chooseFormat(caps, cam->width, cam->height);
    if (fcc == 0) {
        *reason = kFailedToConnectFilters;
        return nullptr;
    }
    auto stream = std::make_unique<SyntheticStream>(name, cam, fcc, behaviour);
    // When the ticker fails to start, the stream is destroyed, but the counter has already been
    // reset to 0.
    if (!stream->start()) {
        *reason = kFailedToBuildGraph;
        return nullptr;
    }
    return stream;
}

std::uint64_t framesDelivered(const std::string& name) {
    std::lock_guard lock(deliveredMu);
    const auto it = delivered().find(name);
    // An unknown name returns 0 without adding an entry to the map.
    return it == delivered().end() ? 0 : it->second;
}

}  // namespace platform::capture::synthetic_camera
