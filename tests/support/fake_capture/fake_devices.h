// Fake capture devices for tests: a camera delivering numbered I420 frames and a microphone
// delivering numbered 16-bit chunks, either at a fixed period or only when a test pushes them,
// with fault injection (open and record failures, stalls). Each recording has its own queue:
// once closed, its reader returns end-of-stream for good and never sees a later recording.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sorvane/pkg/driver/driver.h"
#include "sorvane/pkg/driver/manager.h"

namespace fake_capture {

using namespace std::chrono_literals;

// The frame number a fake camera wrote into an image (first four bytes of the Y plane).
std::uint32_t FrameNumber(const sorvane::image::Image& img);
// An I420 image of the size carrying the frame number.
sorvane::image::ImagePtr MakeFrame(int width, int height, std::uint32_t number);
// The chunk number a fake microphone wrote into a chunk (its first sample).
std::int16_t ChunkNumber(const sorvane::wave::Audio& chunk);
sorvane::wave::AudioPtr MakeChunk(int frames, int channels, int rate, std::int16_t number);

struct CameraOptions {
    std::vector<sorvane::prop::Media> properties;  // empty: one 640x480 I420 set
    std::chrono::nanoseconds period{0};            // 0: frames only when pushed
};

struct MicrophoneOptions {
    std::vector<sorvane::prop::Media> properties;  // empty: 48000 Hz stereo S16, 20 ms
    int chunkFrames = 480;                         // per chunk
    std::chrono::nanoseconds period{0};            // 0: chunks only when pushed
};

template <class Item>
class Recording;

// What both fake devices share: counters, fault switches and the current recording.
class FakeDeviceBase : public sorvane::driver::Adapter {
  public:
    sorvane::Status Open() override;
    sorvane::Status Close() override;

    std::atomic<bool> failOpen{false};
    std::atomic<bool> failRecord{false};
    std::atomic<int> failRecords{0};   // the next this many records fail
    std::atomic<int> closeDelayMs{0};  // Close takes this long (a slow device)
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> records{0};

    // A stalled device delivers nothing (timed or pushed) until it is resumed or closed.
    void SetStalled(bool stalled);

  protected:
    // Whether this record is to fail (failRecord, or one of the failRecords).
    bool recordFails();
    virtual void closeRecording() = 0;
    virtual void stallChanged() = 0;
    std::shared_ptr<std::atomic<bool>> stalled_ = std::make_shared<std::atomic<bool>>(false);
};

// The current recording of a device of one item kind.
template <class Item>
class FakeDevice : public FakeDeviceBase {
  public:
    ~FakeDevice() override;
    // Adds items to the current recording; false without one.
    bool Push(int count = 1);

  protected:
    // Starts a new recording (the old one stays as it is) and returns it.
    std::shared_ptr<Recording<Item>> startRecording(std::function<Item(std::uint32_t)> make,
                                                    std::chrono::nanoseconds period);
    mutable std::mutex mu_;

  private:
    void closeRecording() override;
    void stallChanged() override;
    std::shared_ptr<Recording<Item>> current_;
};

class FakeCamera final : public FakeDevice<sorvane::image::ImagePtr>,
                         public sorvane::driver::VideoRecorder {
  public:
    explicit FakeCamera(CameraOptions options = {});

    std::vector<sorvane::prop::Media> Properties() override;
    sorvane::Result<sorvane::io::video::ReaderPtr> VideoRecord(
        const sorvane::prop::Media& p) override;
    sorvane::prop::Media LastRecordProps() const;

  private:
    CameraOptions options_;
    sorvane::prop::Media lastProps_;
};

class FakeMicrophone final : public FakeDevice<sorvane::wave::AudioPtr>,
                             public sorvane::driver::AudioRecorder {
  public:
    explicit FakeMicrophone(MicrophoneOptions options = {});

    std::vector<sorvane::prop::Media> Properties() override;
    sorvane::Result<sorvane::io::audio::ReaderPtr> AudioRecord(
        const sorvane::prop::Media& p) override;

  private:
    MicrophoneOptions options_;
};

// Registers a device and returns its driver (found again by its identifier).
sorvane::driver::DriverPtr RegisterDevice(sorvane::driver::Manager& manager,
                                          std::shared_ptr<sorvane::driver::Adapter> device,
                                          sorvane::driver::Info info);

}  // namespace fake_capture
