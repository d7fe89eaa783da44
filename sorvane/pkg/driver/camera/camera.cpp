#include "sorvane/pkg/driver/camera/camera.h"

#include <unistd.h>

#include <cstring>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/capture/capture.h"
#include "sorvane/pkg/driver/bounded_queue.h"
#include "sorvane/pkg/frame/frame.h"

namespace sorvane::driver::camera {

namespace {

using platform::capture::cameraHandle;
using Frame = std::shared_ptr<std::vector<std::uint8_t>>;
using FrameQueue = BoundedQueue<Frame>;

constexpr std::size_t kQueuedFrames = 2;

class Camera;

// Cameras whose capture runs, by their capture record; the frame callback finds its camera here.
std::shared_mutex openCamerasMu;
std::unordered_map<cameraHandle*, Camera*>& openCameras() {
    static std::unordered_map<cameraHandle*, Camera*> map;
    return map;
}

Error openFailed(const char* reason) {
    return Error(std::string("failed to open device: ") + (reason ? reason : ""));
}

// Hands each queued frame out as a 4:2:0 image over its own storage.
class FrameReader final : public io::video::Reader {
  public:
    FrameReader(std::shared_ptr<FrameQueue> queue, int width, int height)
        : queue_(std::move(queue)), w_(width), h_(height) {}

    io::video::ReadResult Read() override {
        std::optional<Frame> frame = queue_->pop();
        if (!frame) return {nullptr, io::noopRelease, Eof()};
        const std::size_t n = std::size_t(w_) * std::size_t(h_);
        auto img = std::make_shared<image::YCbCr>();
        std::uint8_t* base = (*frame)->data();
        img->Y = std::span(base, n);
        img->Cb = std::span(base + n, n / 4);
        img->Cr = std::span(base + n + n / 4, n / 4);
        img->YStride = w_;
        img->CStride = w_ / 2;
        img->SubsampleRatio = image::YCbCrSubsampleRatio::Ratio420;
        img->Rect = image::Rect(0, 0, w_, h_);
        img->Storage = std::move(*frame);
        return {std::move(img), io::noopRelease, {}};
    }

  private:
    // This recording's queue: once it is closed the reader ends, whatever later recordings do.
    std::shared_ptr<FrameQueue> queue_;
    int w_, h_;
};

class Camera final : public Adapter, public VideoRecorder {
  public:
    explicit Camera(std::string name) : name_(std::move(name)) {}
    ~Camera() override { (void)Close(); }

    Status Open() override {
        ch_ = std::make_shared<FrameQueue>(kQueuedFrames);
        cam_ = std::make_unique<cameraHandle>();
        cam_->name = name_;
        const char* reason = nullptr;
        if (platform::capture::listResolution(cam_.get(), &reason) != 0) {
            cam_.reset();
            return openFailed(reason);
        }
        return {};
    }

    std::vector<prop::Media> Properties() override {
        std::vector<prop::Media> out;
        if (!cam_) return out;
        for (int i = 0; i < cam_->numProps; ++i) {
            const auto* entry = platform::capture::getProp(cam_.get(), i);
            if (entry->fcc != platform::capture::kFourccYUY2 &&
                entry->fcc != platform::capture::kFourccNV12) {
                continue;  // compressed and RGB formats are never offered
            }
            prop::Media m;
            m.Width = entry->width;
            m.Height = entry->height;
            // NV12 frames are converted like YUY2 ones; both are offered under one name.
            m.FrameFormat = frame::FormatYUY2;
            out.push_back(std::move(m));
        }
        return out;
    }

    Result<io::video::ReaderPtr> VideoRecord(const prop::Media& p) override {
        if (!cam_) return openFailed("");
        const std::size_t n = std::size_t(p.Width) * std::size_t(p.Height) * 2;
        buf_.assign(n, 0);
        bufGo_ = std::make_shared<std::vector<std::uint8_t>>(n);
        cam_->width = std::int32_t(p.Width);
        cam_->height = std::int32_t(p.Height);
        cam_->buf = buf_.data();
        cam_->imageCallback = &Camera::imageCallback;
        // Registered before the streaming thread starts: its first frame looks the camera up
        // at once, and a frame that finds no camera is dropped.
        {
            std::unique_lock lock(openCamerasMu);
            openCameras()[cam_.get()] = this;
        }
        const char* reason = nullptr;
        if (platform::capture::openCamera(cam_.get(), &reason) != 0) {
            std::unique_lock lock(openCamerasMu);
            openCameras().erase(cam_.get());
            return openFailed(reason);
        }
        return io::video::ReaderPtr(
            std::make_shared<FrameReader>(ch_, int(p.Width), int(p.Height)));
    }

    Status Close() override {
        {
            std::unique_lock lock(openCamerasMu);
            openCameras().erase(cam_.get());
        }
        if (cam_) {
            // Stops the streaming thread: no frame is offered to the queue after this.
            platform::capture::freeCamera(cam_.get());
            cam_.reset();
        }
        if (ch_) ch_->close();
        return {};
    }

  private:
    // On the streaming thread, once per converted frame in buf_.
    static void imageCallback(cameraHandle* handle) {
        Camera* camera = nullptr;
        {
            std::shared_lock lock(openCamerasMu);
            const auto it = openCameras().find(handle);
            if (it == openCameras().end()) return;  // closing: the frame is dropped
            camera = it->second;
        }
        camera->handOver();
    }

    void handOver() {
        std::memcpy(bufGo_->data(), buf_.data(), buf_.size());
        // A frame handed over belongs to its readers; the next one gets storage of its own.
        if (ch_->tryPush(bufGo_)) bufGo_ = std::make_shared<std::vector<std::uint8_t>>(buf_.size());
    }

    std::string name_;
    std::unique_ptr<cameraHandle> cam_;
    std::shared_ptr<FrameQueue> ch_;
    std::vector<std::uint8_t> buf_;
    Frame bufGo_;
};

}  // namespace

void Initialize(Manager& manager) {
    platform::capture::deviceNameList list;
    const char* reason = nullptr;
    if (platform::capture::listCamera(&list, &reason) != 0) {
        const std::string line = std::string("Failed to list camera: ") + reason + "\n";
        [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
        return;
    }
    for (int i = 0; i < list.num; ++i) {
        const std::string name = platform::capture::getName(&list, i);
        (void)manager.Register(std::make_shared<Camera>(name), Info{name, "camera", 0, ""});
    }
    platform::capture::freeCameraList(&list, &reason);
}

}  // namespace sorvane::driver::camera
