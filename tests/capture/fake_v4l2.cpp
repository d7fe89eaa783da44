/*
 * Implements the fake V4L2 device. open hands out an eventfd for each known node path. ioctl
 * answers from the node's description and keeps the last format set, REQBUFS sizes buffers from
 * that format, and mmap returns those buffers' own storage. capture() fills the oldest queued
 * buffer, moves it to the done queue and adds one to the last-opened eventfd; DQBUF takes that
 * count back, so poll sees the descriptor ready while frames wait. One mutex guards the state, and
 * calls are logged in order.
 */
#include "tests/capture/fake_v4l2.h"

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trevanik::testing {

// Spells a fourcc from its four bytes, lowest first; V4L2_PIX_FMT_YUYV gives "YUYV".
std::string fourccText(std::uint32_t f) {
    return {char(f & 0xff), char((f >> 8) & 0xff), char((f >> 16) & 0xff), char((f >> 24) & 0xff)};
}

// A fresh device is MJPEG at the header's default 1280x720.
FakeV4l2::FakeV4l2(std::vector<Node> nodes)
    : pixelFormat(V4L2_PIX_FMT_MJPEG), nodes_(std::move(nodes)) {}

FakeV4l2::~FakeV4l2() {
    // Closes any descriptors a test left open, so the eventfds do not outlive the fake.
    for (const auto& [fd, path] : open_) ::close(fd);
}

// Does not lock; every caller already holds mu_.
void FakeV4l2::record(std::string call) {
    calls_.push_back(std::move(call));
}

std::vector<std::string> FakeV4l2::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

int FakeV4l2::openCount() const {
    std::lock_guard lock(mu_);
    return int(open_.size());
}

// Lists every node path, including nodes whose open fails, and always reports success.
bool FakeV4l2::nodes(std::vector<std::string>& out) {
    for (const auto& n : nodes_) out.push_back(n.path);
    return true;
}

// Finds the node through the path the descriptor was opened with; null for an unknown or closed
// descriptor. Callers hold mu_.
const FakeV4l2::Node* FakeV4l2::nodeOf(int fd) const {
    for (const auto& [f, path] : open_) {
        if (f != fd) continue;
        for (const auto& n : nodes_) {
            if (n.path == path) return &n;
        }
    }
    return nullptr;
}

int FakeV4l2::open(const std::string& path) {
    std::lock_guard lock(mu_);
    record("open " + path);
    const auto it =
        std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.path == path; });
    if (it == nodes_.end() || it->openFails) {
        // An unknown path reads as ENOENT, a node marked openFails as EACCES.
        errno = it == nodes_.end() ? ENOENT : EACCES;
        return -1;
    }
    // Readable while buffers wait to be dequeued: one count per ready buffer.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC);
    open_.emplace_back(fd, path);
    return fd;
}

int FakeV4l2::close(int fd) {
    std::lock_guard lock(mu_);
    record("close");
    const auto it =
        std::find_if(open_.begin(), open_.end(), [fd](const auto& o) { return o.first == fd; });
    if (it == open_.end()) {
        errno = EBADF;
        return -1;
    }
    open_.erase(it);
    // Only descriptors this fake opened are really closed; any other gets EBADF.
    return ::close(fd);
}

int FakeV4l2::ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard lock(mu_);
    // Each ioctl must come on a descriptor from open, or it fails with EBADF.
    const Node* node = nodeOf(fd);
    if (node == nullptr) {
        errno = EBADF;
        return -1;
    }
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            std::memset(cap, 0, sizeof *cap);
            // The name is cut one byte short of the field, so the zero left by the memset still
            // ends the string.
            std::memcpy(cap->card, node->card.data(),
                        std::min(node->card.size(), sizeof cap->card - 1));
            // V4L2_CAP_DEVICE_CAPS is added so callers know device_caps is filled in.
            cap->capabilities = node->caps | V4L2_CAP_DEVICE_CAPS;
            cap->device_caps = node->caps;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* f = static_cast<v4l2_fmtdesc*>(arg);
            if (node->enumFails) {
                errno = EIO;
                return -1;
            }
            // An index past the last format gives EINVAL, which is how a caller's enumeration
            // ends.
            if (f->index >= node->formats.size()) {
                errno = EINVAL;
                return -1;
            }
            f->pixelformat = node->formats[f->index].pixelFormat;
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            const auto it =
                std::find_if(node->formats.begin(), node->formats.end(),
                             [&](const Format& f) { return f.pixelFormat == s->pixel_format; });
            if (it == node->formats.end()) {
                errno = EINVAL;
                return -1;
            }
            // A stepwise format answers only index 0 and needs sizes to hold at least the minimum
            // and the maximum.
            if (it->stepwise) {
                if (s->index > 0) {
                    errno = EINVAL;
                    return -1;
                }
                s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                // Fields in v4l2_frmsize_stepwise order: minimum, maximum and step of the width,
                // then of the height.
                s->stepwise = {it->sizes[0].width,  it->sizes[1].width,  8,
                               it->sizes[0].height, it->sizes[1].height, 8};
                return 0;
            }
            if (s->index >= it->sizes.size()) {
                errno = EINVAL;
                return -1;
            }
            s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s->discrete = {it->sizes[s->index].width, it->sizes[s->index].height};
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            // The size is logged before any adjustment, so calls() shows what the caller asked
            // for.
            record("S_FMT " + std::to_string(f->fmt.pix.width) + "x" +
                   std::to_string(f->fmt.pix.height) + " " + fourccText(f->fmt.pix.pixelformat));
            // Halving the width stands for a driver choosing another size: asked 640x480, the
            // caller gets 320x480 back in the same struct.
            if (node->adjustsSize) f->fmt.pix.width /= 2;
            width = f->fmt.pix.width;
            height = f->fmt.pix.height;
            // The format belongs to the device, not to a descriptor, so the next user starts from
            // it.
            pixelFormat = f->fmt.pix.pixelformat;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            record("REQBUFS " + std::to_string(r->count));
            // Earlier buffers and both queues are dropped, so any index from an earlier request is
            // stale.
            buffers_.clear();
            queued_.clear();
            done_.clear();
            // NV12 takes 1.5 bytes per pixel and every other format, MJPEG included, 2: at 640x480
            // that is 460800 or 614400 bytes.
            const std::size_t size = pixelFormat == V4L2_PIX_FMT_NV12
                                         ? std::size_t(width) * height * 3 / 2
                                         : std::size_t(width) * height * 2;
            for (std::uint32_t i = 0; i < r->count; ++i) buffers_.emplace_back(size);
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= buffers_.size()) {
                errno = EINVAL;
                return -1;
            }
            b->length = std::uint32_t(buffers_[b->index].size());
            // The offset is the index times 4096, which mmap divides back out to find the buffer.
            b->m.offset = b->index * 4096;
            return 0;
        }
        case VIDIOC_QBUF: {
            // Queued indexes wait in order for capture() to fill them.
            queued_.push_back(static_cast<v4l2_buffer*>(arg)->index);
            return 0;
        }
        case VIDIOC_DQBUF: {
            std::uint64_t count;
            // With no done buffer, or no count left on the eventfd, the call fails like a
            // non-blocking dequeue with nothing ready.
            if (done_.empty() || ::read(fd, &count, sizeof count) != sizeof count) {
                errno = EAGAIN;
                return -1;
            }
            auto* b = static_cast<v4l2_buffer*>(arg);
            b->index = done_.front().first;
            // bytesused is the captured length, which can be shorter than the buffer.
            b->bytesused = done_.front().second;
            b->flags = 0;
            done_.pop_front();
            return 0;
        }
        case VIDIOC_STREAMON: record("STREAMON"); return 0;
        case VIDIOC_STREAMOFF: record("STREAMOFF"); return 0;
        // Any other request gets ENOTTY, the error for an ioctl a device does not support.
        default: errno = ENOTTY; return -1;
    }
}

void* FakeV4l2::mmap(std::size_t length, int, off_t offset) {
    std::lock_guard lock(mu_);
    const std::size_t index = std::size_t(offset) / 4096;
    // Only an exact mapping succeeds: the offset must name an existing buffer and the length must
    // equal its size.
    if (index >= buffers_.size() || buffers_[index].size() != length) return MAP_FAILED;
    // The buffer's own storage is returned, so what capture() writes shows through the mapping; it
    // stays valid until the next REQBUFS.
    return buffers_[index].data();
}

int FakeV4l2::munmap(void*, std::size_t) {
    std::lock_guard lock(mu_);
    // The buffers belong to the fake, so nothing is unmapped; the call is only logged.
    record("munmap");
    return 0;
}

bool FakeV4l2::capture(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mu_);
    // Also false with no descriptor open, since there would be nothing to signal.
    if (queued_.empty() || open_.empty()) return false;
    const std::uint32_t index = queued_.front();
    queued_.pop_front();
    auto& buffer = buffers_[index];
    // A longer frame is cut to the buffer size; a shorter one leaves earlier bytes beyond n in
    // place.
    const std::size_t n = std::min(bytes.size(), buffer.size());
    std::memcpy(buffer.data(), bytes.data(), n);
    done_.emplace_back(index, std::uint32_t(n));
    const std::uint64_t one = 1;
    // The streaming node is the one opened last.
    [[maybe_unused]] auto w = ::write(open_.back().first, &one, sizeof one);
    return true;
}

}  // namespace trevanik::testing
