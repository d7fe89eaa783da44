// The audio layer beneath the audio input driver: one context per process that lists the capture
// devices, and capture devices that call a data callback once per period on a capture thread of
// their own. Back ends: PulseAudio when a sound server answers, else a null back end with no
// devices (so that the context still comes up); the synthetic microphones are added to either
// when they are enabled (platform/linux/synthetic).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

enum class Result : int {
    Success = 0,
    Error = -1,
    InvalidArgs = -2,
    InvalidOperation = -3,
    DoesNotExist = -7,
    FormatNotSupported = -201,
    NoBackend = -203,
    DeviceNotInitialized = -301,
    DeviceAlreadyInitialized = -302,
    FailedToInitBackend = -400,
    FailedToOpenBackendDevice = -401,
    FailedToStartBackendDevice = -402,
};

// A short English description of a result, for error texts.
const char* resultDescription(Result result);

// Sample formats; the numbers are what warnings print.
enum class Format : int { Unknown = 0, U8 = 1, S16 = 2, S24 = 3, S32 = 4, F32 = 5 };
std::uint32_t bytesPerSample(Format format);

enum class DeviceType { Playback = 1, Capture = 2 };
enum class PerformanceProfile { LowLatency, Conservative };

// A device's identifier: its back end's name for it, zero-padded.
struct DeviceId {
    std::array<std::uint8_t, 256> bytes{};
    static DeviceId fromText(const std::string& text);
    std::string text() const;  // up to the first zero byte
    bool operator==(const DeviceId&) const = default;
};

struct NativeDataFormat {
    Format format = Format::Unknown;
    std::uint32_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t flags = 0;
};

struct DeviceInfo {
    DeviceId id;
    std::array<char, 256> name{};  // zero-terminated
    bool isDefault = false;
    std::vector<NativeDataFormat> nativeDataFormats;
};

using LogCallback = std::function<void(const std::string& message)>;
// Called on the capture thread with exactly one period of interleaved frames; the buffer is
// valid only during the call. It may block; Device::uninit then waits for it to return.
using DataCallback = std::function<void(const void* input, std::uint32_t frameCount)>;

struct DeviceConfig {
    DeviceType deviceType = DeviceType::Capture;
    std::uint32_t sampleRate = 0;  // 0: the device's own
    std::uint32_t periodSizeInMilliseconds = 0;
    PerformanceProfile performanceProfile = PerformanceProfile::LowLatency;
    struct {
        const DeviceId* pDeviceID = nullptr;  // null: the default capture device
        Format format = Format::Unknown;      // Unknown: the device's own
        std::uint32_t channels = 0;           // 0: the device's own
    } capture;
    DataCallback dataCallback;
};

// The defaults for a device of that type: a 10 ms period, low latency, the device's own format.
DeviceConfig deviceConfigInit(DeviceType type);

class Backend;

class Context {
  public:
    struct Config {
        LogCallback log;
        std::string server;  // the PulseAudio server to use; empty: the usual one
    };

    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Connects to the sound server, falling back to the null back end when none answers.
    Result init(const Config& config);
    const char* backendName() const;

    Result getCaptureDevices(std::vector<DeviceInfo>& out);
    Result getDeviceInfo(DeviceType type, const DeviceId& id, DeviceInfo& out);

  private:
    friend class Device;
    Backend* backendFor(const DeviceId* id) const;

    std::unique_ptr<Backend> primary_;
    std::unique_ptr<Backend> synthetic_;
    LogCallback log_;
};

class CaptureStream;  // a back end's running capture

class Device {
  public:
    Device();
    ~Device();  // uninit()
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    Result init(Context& context, const DeviceConfig& config);
    Result start();
    // Stops capturing and waits until the data callback has returned; no callback follows.
    void uninit();

  private:
    std::unique_ptr<CaptureStream> stream_;
};

}  // namespace platform::audio
