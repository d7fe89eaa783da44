// Capture drivers: what a device driver implements (Adapter plus one recorder interface) and the
// registry's driver around it, with its "closed" -> "opened" -> "running" life cycle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/pkg/errors/errors.h"
#include "sorvane/pkg/io/audio/audio.h"
#include "sorvane/pkg/io/video/video.h"
#include "sorvane/pkg/prop/prop.h"

namespace sorvane::driver {

// Given at registration.
struct Info {
    std::string Label;       // cameras: the friendly name; audio inputs: hex of the device id
    std::string DeviceType;  // "camera", "microphone" or "screen"
    float Priority = 0;      // subtracted from the fitness distance in device selection
    std::string Name;        // a further name (the audio input's device name)
};

using State = std::string;
inline const State StateClosed = "closed";
inline const State StateOpened = "opened";
inline const State StateRunning = "running";

// What a device driver implements. The registry calls Properties and the recorders only on an
// opened driver, and serialises the calls on one driver.
class Adapter {
  public:
    virtual ~Adapter() = default;
    virtual Status Close() = 0;
    virtual Status Open() = 0;
    // The device's property sets; the registry fills in DeviceID.
    virtual std::vector<prop::Media> Properties() = 0;
};

// Exactly one of the two recorder interfaces is implemented by a device driver as well.
// The reader belongs to this recording: once the recording is closed it keeps returning
// end-of-stream, and it never returns frames or chunks of a later recording.
class VideoRecorder {
  public:
    virtual ~VideoRecorder() = default;
    virtual Result<io::video::ReaderPtr> VideoRecord(const prop::Media& p) = 0;
};

class AudioRecorder {
  public:
    virtual ~AudioRecorder() = default;
    virtual Result<io::audio::ReaderPtr> AudioRecord(const prop::Media& p) = 0;
};

// Optional.
class AvailabilityAdapter {
  public:
    virtual ~AvailabilityAdapter() = default;
    virtual std::pair<bool, Status> IsAvailable() = 0;
};

// The registry's driver around one device driver. Operations on one driver are serialised here
// (a second caller waits); Status may be read at any time.
class Driver {
  public:
    // Throws Fault when the adapter is absent or records neither video nor audio.
    Driver(std::shared_ptr<Adapter> adapter, driver::Info info);

    // A random version-4 UUID made at registration.
    const std::string& ID() const { return id_; }
    driver::Info Info() const { return info_; }
    State Status() const;

    // -> "opened"; refused with "invalid state: driver is already opened" unless closed.
    sorvane::Status Open();
    // -> "closed"; always allowed and always calls the device driver's Close.
    sorvane::Status Close();
    // Empty while closed; otherwise the device's sets, each with DeviceID = ID().
    std::vector<prop::Media> Properties();

    bool IsVideoRecorder() const { return video_ != nullptr; }
    bool IsAudioRecorder() const { return audio_ != nullptr; }
    // -> "running" ("invalid state: driver is closed" / "... already running"). Any failure,
    // refused or the recorder's own, closes the driver and returns the first error.
    // Throws Fault on a driver of the other kind.
    Result<io::video::ReaderPtr> VideoRecord(const prop::Media& p);
    Result<io::audio::ReaderPtr> AudioRecord(const prop::Media& p);

    // The adapter's check when it has one; otherwise false and "not implemented".
    std::pair<bool, sorvane::Status> IsAvailable();

    // Counts the successful recordings; the number of the current (or last) one.
    std::uint64_t Recording() const;
    // Closes the driver only while that recording still runs. A track's source closes through
    // this, so that closing an old track never ends a later recording of the same device.
    sorvane::Status CloseRecording(std::uint64_t recording);

  private:
    template <class Fn>
    sorvane::Status update(const State& target, Fn&& action);
    template <class R, class Fn>
    Result<R> record(Fn&& action);

    std::shared_ptr<Adapter> adapter_;
    VideoRecorder* video_ = nullptr;
    AudioRecorder* audio_ = nullptr;
    AvailabilityAdapter* availability_ = nullptr;
    std::string id_;
    driver::Info info_;
    mutable std::mutex stateMu_;
    State state_ = StateClosed;
    std::uint64_t recording_ = 0;
    std::mutex opMu_;
};

using DriverPtr = std::shared_ptr<Driver>;

}  // namespace sorvane::driver
