// The V4L2 side of the capture routines: capture nodes, their formats and sizes, and mmap
// streaming on a thread of its own. The system calls go through `Io`, so that tests can put a
// fake device behind them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/capture/capture.h"
#include "platform/linux/capture/capture_stream.h"

namespace platform::capture::v4l2 {

class Io {
  public:
    virtual ~Io() = default;
    // Paths of the candidate nodes ("/dev/videoN") in number order; false when they cannot be
    // listed at all.
    virtual bool nodes(std::vector<std::string>& out) = 0;
    // A file descriptor that poll() can wait on for captured buffers, or -1.
    virtual int open(const std::string& path) = 0;
    virtual int close(int fd) = 0;
    // -1 with errno set on failure, like ioctl(2).
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(std::size_t length, int fd, off_t offset) = 0;  // MAP_FAILED on failure
    virtual int munmap(void* address, std::size_t length) = 0;
};

// The real system calls.
Io& systemIo();

struct Device {
    std::string path;
    std::string name;  // the card name
};

// The video capture nodes that can stream, in number order. False when the nodes cannot be
// listed (not when there are none).
bool listDevices(Io& io, std::vector<Device>& out);

// The FOURCC under which a V4L2 pixel format appears in the capability list.
std::uint32_t fourccOf(std::uint32_t pixelFormat);
// The V4L2 pixel format to ask for a capability's FOURCC (0 for one the routines never ask for).
std::uint32_t pixelFormatOf(std::uint32_t fcc);

// One entry per format and frame size, in the device's order. 0, or 1 with a reason.
int readCapabilities(Io& io, const std::string& path, std::vector<resolutionEntry>& out,
                     const char** reason);

// Sets the device to the recording's size in the format chooseFormat() picks from `caps`, then
// streams: every buffer goes to deliverBuffer(cam, ...). Null with a reason on failure.
std::unique_ptr<CaptureStream> startStream(Io& io, const std::string& path,
                                           const std::vector<resolutionEntry>& caps,
                                           cameraHandle* cam, const char** reason);

}  // namespace platform::capture::v4l2
