/*
 * Drives V4L2 capture nodes through the Io interface: SystemIo makes the real calls, and a fake Io
 * can stand in. listDevices and readCapabilities open a node briefly through Node, which closes it
 * when it goes out of scope. startStream sets the format, requests, maps and queues kBufferCount
 * buffers, then releases the descriptor from Node to a V4l2Stream. That stream's thread dequeues
 * filled buffers, passes them to deliverBuffer and queues them again until the destructor's
 * eventfd write wakes its poll. The destructor then stops streaming, unmaps and frees the buffers,
 * and closes both descriptors.
 */
#include "platform/linux/capture/v4l2.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/capture/buffer_convert.h"

namespace platform::capture::v4l2 {

namespace {

class SystemIo final : public Io {
  public:
    // Keeps /dev entries named "video" followed by digits only, and sorts them by number, so
    // video10 comes after video2. A bare "video" and names with other characters after the digits
    // are skipped.
    bool nodes(std::vector<std::string>& out) override {
        DIR* dir = ::opendir("/dev");
        if (dir == nullptr) return false;
        std::vector<std::pair<long, std::string>> found;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
            if (!std::all_of(name.begin() + 5, name.end(), ::isdigit)) continue;
            found.emplace_back(std::stol(name.substr(5)), "/dev/" + name);
        }
        ::closedir(dir);
        std::sort(found.begin(), found.end());
        for (auto& f : found) out.push_back(std::move(f.second));
        return true;
    }
    int open(const std::string& path) override {
        // O_NONBLOCK makes VIDIOC_DQBUF fail with EAGAIN instead of blocking; run() does its
        // waiting in poll.
        return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        int r;
        // A signal arriving during the call retries it, so callers see only real failures.
        do {
            r = ::ioctl(fd, request, arg);
        } while (r < 0 && errno == EINTR);
        return r;
    }
    void* mmap(std::size_t length, int fd, off_t offset) override {
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    }
    int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
};

// An open node, closed when it goes out of scope.
class Node {
  public:
    // fd_ is -1 when the open failed; callers check fd() before using it.
    Node(Io& io, const std::string& path) : io_(io), fd_(io.open(path)) {}
    ~Node() {
        if (fd_ >= 0) io_.close(fd_);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    int fd() const { return fd_; }
    // Hands the descriptor on without closing it, so the Node's destructor no longer touches it.
    int release() { return std::exchange(fd_, -1); }

  private:
    Io& io_;
    int fd_;
};

// When per-node caps are reported, they describe this node rather than the whole device, so they
// take precedence.
std::uint32_t capsOf(const v4l2_capability& cap) {
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

// Sizes offered for a device that gives ranges instead of a list of sizes.
constexpr std::pair<std::uint32_t, std::uint32_t> kCommonSizes[] = {
    {320, 240}, {640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};

// Appends one entry per size the device lists for pixelFormat, under the FOURCC from fourccOf.
// Enumeration ends at the first failing index.
void addSizes(Io& io, int fd, std::uint32_t pixelFormat, std::vector<resolutionEntry>& out) {
    const std::uint32_t fcc = fourccOf(pixelFormat);
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = pixelFormat;
        if (io.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) return;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            out.push_back(
                {std::int32_t(size.discrete.width), std::int32_t(size.discrete.height), fcc});
            continue;
        }
        const auto& s = size.stepwise;
        // A size fits when it lies within the bounds and is reached from the minimum in whole
        // steps; a zero step skips that test. For example, with min 160 and step 16, 640 fits
        // because (640-160)%16 = 0.
        const auto fits = [&s](std::uint32_t w, std::uint32_t h) {
            return w >= s.min_width && w <= s.max_width && h >= s.min_height && h <= s.max_height &&
                   (s.step_width == 0 || (w - s.min_width) % s.step_width == 0) &&
                   (s.step_height == 0 || (h - s.min_height) % s.step_height == 0);
        };
        for (const auto& [w, h] : kCommonSizes) {
            if (fits(w, h)) out.push_back({std::int32_t(w), std::int32_t(h), fcc});
        }
        // The range's maximum is added too unless it equals a common size, which would already be
        // listed if it fits.
        const bool maxListed = std::any_of(
            std::begin(kCommonSizes), std::end(kCommonSizes),
            [&s](const auto& c) { return c.first == s.max_width && c.second == s.max_height; });
        if (!maxListed) {
            out.push_back({std::int32_t(s.max_width), std::int32_t(s.max_height), fcc});
        }
        return;  // a range is the device's only entry for this format
    }
}

class V4l2Stream final : public CaptureStream {
  public:
    // One mmap'd driver buffer; its position in buffers_ equals the V4L2 buffer index.
    struct Mapping {
        void* address;
        std::size_t length;
    };

    V4l2Stream(Io& io, int fd, int stopFd, std::vector<Mapping> buffers, cameraHandle* cam)
        : io_(io), fd_(fd), stopFd_(stopFd), buffers_(std::move(buffers)), cam_(cam) {}

    // False when the streaming thread cannot be made.
    bool start() {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // A stream that does not start delivers nothing; poll then reports an error and the
        // thread ends at once.
        io_.ioctl(fd_, VIDIOC_STREAMON, &type);
        try {
            // The thread captures `this`; the stream lives behind a unique_ptr, so its address
            // stays fixed while the thread runs.
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    ~V4l2Stream() override {
        if (thread_.joinable()) {
            // Any nonzero write makes the eventfd readable and wakes run()'s poll. The join
            // finishes before the buffers are unmapped below.
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
            thread_.join();
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The order is: stream off, unmap, REQBUFS with count 0 to free the driver's buffers, and
        // only then close the node.
        io_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
        for (const auto& b : buffers_) io_.munmap(b.address, b.length);
        v4l2_requestbuffers none{};
        none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        none.memory = V4L2_MEMORY_MMAP;
        io_.ioctl(fd_, VIDIOC_REQBUFS, &none);
        io_.close(fd_);
        ::close(stopFd_);
    }

  private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The stop descriptor is checked before the device, so pending frames never delay a
            // stop.
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;  // stopped or unplugged
            if (!(fds[0].revents & POLLIN)) continue;
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (io_.ioctl(fd_, VIDIOC_DQBUF, &buffer) < 0) {
                // EAGAIN from the non-blocking node means no buffer was ready after all, so it
                // waits again.
                if (errno == EAGAIN) continue;
                return;
            }
            // Errored buffers and buffers with an unknown index are not delivered, but they are
            // still queued again. The delivered length is capped at the mapping's length.
            if (buffer.index < buffers_.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR)) {
                const auto& b = buffers_[buffer.index];
                deliverBuffer(cam_, static_cast<const std::uint8_t*>(b.address),
                              std::min<std::size_t>(buffer.bytesused, b.length));
            }
            // A failed requeue ends the thread, and no further frames are delivered.
            if (io_.ioctl(fd_, VIDIOC_QBUF, &buffer) < 0) return;
        }
    }

    Io& io_;
    int fd_;
    int stopFd_;
    std::vector<Mapping> buffers_;
    cameraHandle* cam_;
    std::thread thread_;
};

constexpr std::uint32_t kBufferCount = 4;

}  // namespace

// One instance for the whole process, created on first use.
Io& systemIo() {
    static SystemIo io;
    return io;
}

// Maps four V4L2 codes to capability FOURCCs and passes any other code through unchanged.
std::uint32_t fourccOf(std::uint32_t pixelFormat) {
    switch (pixelFormat) {
        case V4L2_PIX_FMT_YUYV: return kFourccYUY2;
        case V4L2_PIX_FMT_NV12: return kFourccNV12;
        case V4L2_PIX_FMT_YUV420: return kFourccI420;
        case V4L2_PIX_FMT_MJPEG: return kFourccMJPG;
        default: return pixelFormat;
    }
}

// Only YUY2 and NV12 map back; everything else gives 0, which startStream treats as no usable
// format.
std::uint32_t pixelFormatOf(std::uint32_t fcc) {
    switch (fcc) {
        case kFourccYUY2: return V4L2_PIX_FMT_YUYV;
        case kFourccNV12: return V4L2_PIX_FMT_NV12;
        default: return 0;
    }
}

// Nodes that fail to open or to answer VIDIOC_QUERYCAP are skipped, not reported as errors.
bool listDevices(Io& io, std::vector<Device>& out) {
    std::vector<std::string> paths;
    if (!io.nodes(paths)) return false;
    for (const auto& path : paths) {
        Node node(io, path);
        if (node.fd() < 0) continue;
        v4l2_capability cap{};
        if (io.ioctl(node.fd(), VIDIOC_QUERYCAP, &cap) < 0) continue;
        const std::uint32_t caps = capsOf(cap);
        // Metadata and output nodes of the same camera are not cameras of their own.
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
        // card is a fixed array that need not end in a zero byte, so strnlen bounds its length to
        // the array size.
        const auto* card = reinterpret_cast<const char*>(cap.card);
        out.push_back({path, std::string(card, strnlen(card, sizeof cap.card))});
    }
    return true;
}

// EINVAL marks the end of the format list. Any other failure clears out and returns 1 with
// kFailedToGetConfig.
int readCapabilities(Io& io, const std::string& path, std::vector<resolutionEntry>& out,
                     const char** reason) {
    Node node(io, path);
    if (node.fd() < 0) {
        *reason = kFailedToBindDevice;
        return 1;
    }
    for (std::uint32_t index = 0;; ++index) {
        v4l2_fmtdesc format{};
        format.index = index;
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io.ioctl(node.fd(), VIDIOC_ENUM_FMT, &format) < 0) {
            if (errno == EINVAL) break;  // the end of the list
            *reason = kFailedToGetConfig;
            out.clear();
            return 1;
        }
        addSizes(io, node.fd(), format.pixelformat, out);
    }
    return 0;
}

std::unique_ptr<CaptureStream> startStream(Io& io, const std::string& path,
                                           const std::vector<resolutionEntry>& caps,
                                           cameraHandle* cam, const char** reason) {
    Node node(io, path);
    if (node.fd() < 0) {
        *reason = kFailedToBindDevice;
        return nullptr;
    }
    // A chosen FOURCC that pixelFormatOf cannot map back, such as MJPG or I420, fails here.
    const std::uint32_t pixelFormat = pixelFormatOf(chooseFormat(caps, cam->width, cam->height));
    if (pixelFormat == 0) {
        *reason = kFailedToConnectFilters;
        return nullptr;
    }
    // The device keeps whatever format its last user set; without this it would deliver frames
    // of another size or layout, which the conversion drops or garbles.
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = std::uint32_t(cam->width);
    format.fmt.pix.height = std::uint32_t(cam->height);
    format.fmt.pix.pixelformat = pixelFormat;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    // The driver may adjust the request to something it supports, so the returned size and format
    // must match exactly, not just the call succeed.
    if (io.ioctl(node.fd(), VIDIOC_S_FMT, &format) < 0 ||
        format.fmt.pix.width != std::uint32_t(cam->width) ||
        format.fmt.pix.height != std::uint32_t(cam->height) ||
        format.fmt.pix.pixelformat != pixelFormat) {
        *reason = kFailedToConnectFilters;
        return nullptr;
    }

    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    // The driver may grant fewer buffers than asked for; request.count then holds the granted
    // number, and zero counts as a failure.
    if (io.ioctl(node.fd(), VIDIOC_REQBUFS, &request) < 0 || request.count == 0) {
        *reason = kFailedToCreateGrabber;
        return nullptr;
    }
    std::vector<V4l2Stream::Mapping> buffers;
    // Undoes the mappings made so far and frees the driver's buffers. Node closes the descriptor
    // on these early returns.
    const auto unmapAll = [&] {
        for (const auto& b : buffers) io.munmap(b.address, b.length);
        v4l2_requestbuffers none{};
        none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        none.memory = V4L2_MEMORY_MMAP;
        io.ioctl(node.fd(), VIDIOC_REQBUFS, &none);
    };
    for (std::uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        void* address = MAP_FAILED;
        if (io.ioctl(node.fd(), VIDIOC_QUERYBUF, &buffer) == 0) {
            address = io.mmap(buffer.length, node.fd(), off_t(buffer.m.offset));
        }
        // MAP_FAILED covers both a failed QUERYBUF and a failed mmap.
        if (address == MAP_FAILED) {
            unmapAll();
            *reason = kFailedToCreateGrabber;
            return nullptr;
        }
        // The mapping is recorded before queueing, so unmapAll also releases it if QBUF fails.
        buffers.push_back({address, buffer.length});
        if (io.ioctl(node.fd(), VIDIOC_QBUF, &buffer) < 0) {
            unmapAll();
            *reason = kFailedToCreateGrabber;
            return nullptr;
        }
    }
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        unmapAll();
        *reason = kFailedToBuildGraph;
        return nullptr;
    }
    // From here the stream owns the descriptor, the eventfd and the mappings. If start fails,
    // destroying the stream releases them.
    auto stream = std::make_unique<V4l2Stream>(io, node.release(), stopFd, std::move(buffers), cam);
    if (!stream->start()) {
        *reason = kFailedToBuildGraph;
        return nullptr;
    }
    return stream;
}

}  // namespace platform::capture::v4l2
