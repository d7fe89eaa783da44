// A V4L2 device behind the capture routines' system-call seam: it answers the ioctls the
// routines make, keeps the format its last user set, records the calls, and delivers the frames
// a test hands it through a real file descriptor that poll() can wait on.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/capture/v4l2.h"

namespace trevanik::testing {

class FakeV4l2 final : public platform::capture::v4l2::Io {
  public:
    struct Size {
        std::uint32_t width, height;
    };
    struct Format {
        std::uint32_t pixelFormat;
        std::vector<Size> sizes;  // discrete sizes
        bool stepwise = false;    // then sizes[0] is the minimum and sizes[1] the maximum, step 8
    };
    struct Node {
        std::string path;
        std::string card;
        std::uint32_t caps;  // V4L2_CAP_* of the node
        std::vector<Format> formats;
        bool openFails = false;
        bool enumFails = false;    // VIDIOC_ENUM_FMT fails with EIO
        bool adjustsSize = false;  // VIDIOC_S_FMT answers with another size than asked
    };

    explicit FakeV4l2(std::vector<Node> nodes);
    ~FakeV4l2() override;

    // The format the device is in; a fresh device is at 1280x720 MJPEG.
    std::uint32_t width = 1280, height = 720, pixelFormat;

    // Fills the next queued buffer with `bytes` and makes it ready; false when none is queued.
    bool capture(const std::vector<std::uint8_t>& bytes);
    // "open /dev/video0", "S_FMT 640x480 YUYV", "STREAMON", "munmap", "close" ... in order.
    std::vector<std::string> calls() const;
    int openCount() const;  // descriptors open right now

    bool nodes(std::vector<std::string>& out) override;
    int open(const std::string& path) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(std::size_t length, int fd, off_t offset) override;
    int munmap(void* address, std::size_t length) override;

  private:
    const Node* nodeOf(int fd) const;
    void record(std::string call);

    std::vector<Node> nodes_;
    mutable std::mutex mu_;
    std::vector<std::pair<int, std::string>> open_;  // fd -> path
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::deque<std::uint32_t> queued_;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> done_;  // index, bytes used
    std::vector<std::string> calls_;
};

std::string fourccText(std::uint32_t fourcc);

}  // namespace trevanik::testing
