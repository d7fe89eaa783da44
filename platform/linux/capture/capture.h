// The camera capture routines beneath the camera driver: list the video input devices by name,
// read a device's capture capabilities, run a capture stream that converts every frame into
// planar I420 in the driver's buffer and then calls the driver back, and release it all again.
//
// On Linux the devices are V4L2 video capture nodes (/dev/video*, the card name as the friendly
// name), followed by the synthetic cameras when they are enabled (platform/linux/synthetic).
// Every routine that can fail returns 0 on success and 1 on failure, with a static reason text
// (never freed by the caller) in `reason`; a device that is not found fails with no reason text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::capture {

// Reason texts.
inline constexpr const char* kFailedToEnumDevice = "failed to enum device";
inline constexpr const char* kFailedToGetConfig = "failed to get config";
inline constexpr const char* kFailedToBuildGraph = "failed to build graph";
inline constexpr const char* kFailedToControlMedia = "failed to control media";
inline constexpr const char* kFailedToAddFilter = "failed to add filter";
inline constexpr const char* kFailedToCreateGrabber = "failed to create grabber";
inline constexpr const char* kFailedToCreateGraphTerminator = "failed to create graph terminator";
inline constexpr const char* kFailedToConnectFilters = "failed to connect filters";
// A device that exists but cannot be opened.
inline constexpr const char* kFailedToBindDevice = "failed to bind device";

// FOURCC codes of capture formats, as the capability list carries them.
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
           std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}
inline constexpr std::uint32_t kFourccYUY2 = fourcc('Y', 'U', 'Y', '2');  // 0x32595559
inline constexpr std::uint32_t kFourccNV12 = fourcc('N', 'V', '1', '2');  // 0x3231564E
inline constexpr std::uint32_t kFourccI420 = fourcc('I', '4', '2', '0');
inline constexpr std::uint32_t kFourccMJPG = fourcc('M', 'J', 'P', 'G');

// One capture capability of a device.
struct resolutionEntry {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t fcc = 0;
};

struct cameraHandle;
using ImageCallback = void (*)(cameraHandle* handle);

class CaptureStream;  // a running capture (streaming thread); see capture_stream.h

// The record shared with the camera driver. The driver fills `width`, `height`, `buf`, `name` and
// `imageCallback`; the routines fill the rest.
struct cameraHandle {
    cameraHandle();
    ~cameraHandle();
    cameraHandle(const cameraHandle&) = delete;
    cameraHandle& operator=(const cameraHandle&) = delete;

    std::int32_t width = 0;
    std::int32_t height = 0;
    // The driver's frame buffer of 2 x width x height bytes; each frame arrives in it as I420.
    std::uint8_t* buf = nullptr;
    std::string name;  // the device to open
    std::int32_t numProps = 0;
    std::vector<resolutionEntry> props;  // made by listResolution, freed by freeCamera
    // Called on the streaming thread after each frame has been converted into `buf`.
    ImageCallback imageCallback = nullptr;
    std::unique_ptr<CaptureStream> stream;  // set by openCamera while the capture runs
};

struct deviceNameList {
    std::int32_t num = 0;
    std::vector<std::string> name;
};

int listCamera(deviceNameList* list, const char** reason);
const char* getName(deviceNameList* list, int i);
int freeCameraList(deviceNameList* list, const char** reason);
int listResolution(cameraHandle* cam, const char** reason);
resolutionEntry* getProp(cameraHandle* cam, int i);
int openCamera(cameraHandle* cam, const char** reason);
void freeCamera(cameraHandle* cam);

}  // namespace platform::capture
