/*
 * Implements the routines declared in capture.h. Each enumeration merges the V4L2 devices with the
 * synthetic cameras into a list of entries, where an empty path marks a synthetic one. Each
 * routine that targets one device enumerates again, looks the device up by cam->name, and sends
 * the work to synthetic_camera or v4l2 depending on whether the path is empty. openCamera hands
 * the stream the cam->props that listResolution stored, and freeCamera stops the stream before
 * clearing them.
 */
#include "platform/linux/capture/capture.h"

#include <optional>

#include "platform/linux/capture/capture_stream.h"
#include "platform/linux/capture/synthetic_camera.h"
#include "platform/linux/capture/v4l2.h"
#include "platform/linux/synthetic/synthetic.h"

namespace platform::capture {

namespace {

// No reason text: the device is not there (any more).
constexpr const char* kNotFound = "";

struct Entry {
    std::string name;
    std::string path;  // empty for a synthetic camera
};

// When the V4L2 listing fails, nothing is appended at all, synthetic cameras included. Synthetic
// cameras always come after the real devices, so a real device with the same name is the one
// findDevice returns.
bool enumerate(std::vector<Entry>& out) {
    std::vector<v4l2::Device> devices;
    if (!v4l2::listDevices(v4l2::systemIo(), devices)) return false;
    for (auto& d : devices) out.push_back({std::move(d.name), std::move(d.path)});
    if (synthetic::enabled()) {
        for (auto& name : synthetic_camera::names()) out.push_back({std::move(name), {}});
    }
    return true;
}

// Found keeps a missing device apart from a failed enumeration, so that the two give different
// reason texts.
enum class Found { Yes, No, Failed };

// The first device of that name in enumeration order.
Found findDevice(const std::string& name, Entry& out) {
    std::vector<Entry> entries;
    if (!enumerate(entries)) return Found::Failed;
    for (auto& e : entries) {
        if (e.name == name) {
            out = std::move(e);
            return Found::Yes;
        }
    }
    return Found::No;
}

bool find(cameraHandle* cam, Entry& entry, const char** reason) {
    switch (findDevice(cam->name, entry)) {
        case Found::Yes: return true;
        case Found::No: *reason = kNotFound; return false;
        case Found::Failed: *reason = kFailedToEnumDevice; return false;
    }
    // This is reached only by an enum value outside the three cases handled above.
    return false;
}

}  // namespace

cameraHandle::cameraHandle() = default;
cameraHandle::~cameraHandle() = default;

// The first match in the device's order wins. The size must match exactly; no nearest size is
// chosen.
std::uint32_t chooseFormat(const std::vector<resolutionEntry>& caps, int width, int height) {
    for (const auto& e : caps) {
        if (e.width == width && e.height == height &&
            (e.fcc == kFourccYUY2 || e.fcc == kFourccNV12)) {
            return e.fcc;
        }
    }
    return 0;
}

int listCamera(deviceNameList* list, const char** reason) {
    std::vector<Entry> entries;
    // On failure the list is left exactly as it was.
    if (!enumerate(entries)) {
        *reason = kFailedToEnumDevice;
        return 1;
    }
    list->name.clear();
    for (auto& e : entries) list->name.push_back(std::move(e.name));
    list->num = std::int32_t(list->name.size());
    return 0;
}

const char* getName(deviceNameList* list, int i) {
    // i must be within 0..num-1 of the last listCamera.
    return list->name[std::size_t(i)].c_str();
}

int freeCameraList(deviceNameList* list, const char** /*reason*/) {
    list->name.clear();
    list->name.shrink_to_fit();
    list->num = 0;
    return 1;
}

int listResolution(cameraHandle* cam, const char** reason) {
    // Cleared before the lookup, so a failed call leaves no stale capabilities behind.
    cam->props.clear();
    cam->numProps = 0;
    Entry entry;
    if (!find(cam, entry, reason)) return 1;
    std::vector<resolutionEntry> caps;
    const int result = entry.path.empty()
                           ? synthetic_camera::readCapabilities(entry.name, caps, reason)
                           : v4l2::readCapabilities(v4l2::systemIo(), entry.path, caps, reason);
    if (result != 0) return 1;
    cam->props = std::move(caps);
    cam->numProps = std::int32_t(cam->props.size());
    return 0;
}

resolutionEntry* getProp(cameraHandle* cam, int i) {
    return &cam->props[std::size_t(i)];
}

int openCamera(cameraHandle* cam, const char** reason) {
    // Any earlier stream is stopped before the lookup, so a failed reopen leaves no capture
    // running.
    cam->stream.reset();
    Entry entry;
    if (!find(cam, entry, reason)) return 1;
    cam->stream = entry.path.empty()
                      ? synthetic_camera::startStream(entry.name, cam->props, cam, reason)
                      : v4l2::startStream(v4l2::systemIo(), entry.path, cam->props, cam, reason);
    return cam->stream ? 0 : 1;
}

void freeCamera(cameraHandle* cam) {
    cam->stream.reset();  // stops the streaming thread: no callback after this
    cam->props.clear();
    cam->numProps = 0;
}

}  // namespace platform::capture
