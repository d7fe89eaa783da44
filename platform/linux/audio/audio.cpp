/*
 * Implements the audio context and capture device declared in audio.h on top of the back-end
 * interface. Context::init always ends with a primary back end, PulseAudio or the null one, and
 * adds a synthetic back end when synthetic::enabled() says so. Device listings are the primary's
 * devices followed by the synthetic ones. Device::init asks the context which back end owns the
 * requested id and fills any format, channel count or rate left at Unknown or zero from that
 * device's first native format. The back end then opens a stream, which start() runs and uninit()
 * destroys.
 */
#include "platform/linux/audio/audio.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/audio/backend.h"
#include "platform/linux/synthetic/synthetic.h"

namespace platform::audio {

// Values outside the listed enumerators fall through the switch to the generic text below.
const char* resultDescription(Result result) {
    switch (result) {
        case Result::Success: return "No error";
        case Result::Error: return "Unknown error";
        case Result::InvalidArgs: return "Invalid argument";
        case Result::InvalidOperation: return "Invalid operation";
        case Result::DoesNotExist: return "Does not exist";
        case Result::FormatNotSupported: return "Format not supported";
        case Result::NoBackend: return "No backend";
        case Result::DeviceNotInitialized: return "Device not initialized";
        case Result::DeviceAlreadyInitialized: return "Device already initialized";
        case Result::FailedToInitBackend: return "Failed to initialize backend";
        case Result::FailedToOpenBackendDevice: return "Failed to open backend device";
        case Result::FailedToStartBackendDevice: return "Failed to start backend device";
    }
    return "Unknown error";
}

// Unknown or an out-of-range value gives zero, and PulseCapture multiplies this by the channel
// count, so a zero frame size makes its open() refuse with InvalidArgs.
std::uint32_t bytesPerSample(Format format) {
    switch (format) {
        case Format::U8: return 1;
        case Format::S16: return 2;
        case Format::S24: return 3;
        case Format::S32: return 4;
        case Format::F32: return 4;
        case Format::Unknown: return 0;
    }
    return 0;
}

DeviceId DeviceId::fromText(const std::string& text) {
    DeviceId id;
    // Copies at most 255 bytes, so the last byte stays zero and text() always finds a terminator;
    // longer names are cut, and two names sharing their first 255 bytes compare equal.
    std::memcpy(id.bytes.data(), text.data(), std::min(text.size(), id.bytes.size() - 1));
    return id;
}

std::string DeviceId::text() const {
    const auto* p = reinterpret_cast<const char*>(bytes.data());
    return std::string(p, strnlen(p, bytes.size()));
}

DeviceConfig deviceConfigInit(DeviceType type) {
    DeviceConfig config;
    config.deviceType = type;
    // Only the period differs from DeviceConfig's member defaults; Device::init applies the same
    // 10 ms when a caller leaves it at zero.
    config.periodSizeInMilliseconds = 10;
    return config;
}

Context::Context() = default;
Context::~Context() = default;

// Always returns Success: a failed PulseAudio connection is only logged, with its reason, before
// the null back end takes over.
Result Context::init(const Config& config) {
    log_ = config.log;
    Result why = Result::Success;
    primary_ = makePulseBackend(config.server, log_, why);
    if (!primary_) {
        if (log_) {
            log_(std::string("PulseAudio is not available (") + resultDescription(why) +
                 "); using the null back end, which has no devices");
        }
        primary_ = makeNullBackend();
    }
    if (synthetic::enabled()) synthetic_ = makeSyntheticBackend();
    return Result::Success;
}

const char* Context::backendName() const {
    return primary_ ? primary_->name() : "none";
}

// A primary failure is returned as is, whereas a failed synthetic listing is ignored and the
// primary's devices still come back.
Result Context::getCaptureDevices(std::vector<DeviceInfo>& out) {
    if (!primary_) return Result::DeviceNotInitialized;
    out.clear();
    if (const Result r = primary_->captureDevices(out); r != Result::Success) return r;
    if (synthetic_) {
        std::vector<DeviceInfo> more;
        if (synthetic_->captureDevices(more) == Result::Success) {
            out.insert(out.end(), more.begin(), more.end());
        }
    }
    return Result::Success;
}

// Builds the full listing on every call and matches ids byte for byte; any type other than Capture
// is rejected.
Result Context::getDeviceInfo(DeviceType type, const DeviceId& id, DeviceInfo& out) {
    if (type != DeviceType::Capture) return Result::InvalidArgs;
    std::vector<DeviceInfo> devices;
    if (const Result r = getCaptureDevices(devices); r != Result::Success) return r;
    for (const auto& d : devices) {
        if (d.id == id) {
            out = d;
            return Result::Success;
        }
    }
    return Result::DoesNotExist;
}

// An id the synthetic back end lists goes to it; a null id or any other id goes to the primary, so
// the default capture device is never synthetic.
Backend* Context::backendFor(const DeviceId* id) const {
    if (id != nullptr && synthetic_) {
        std::vector<DeviceInfo> devices;
        synthetic_->captureDevices(devices);
        for (const auto& d : devices) {
            if (d.id == *id) return synthetic_.get();
        }
    }
    return primary_.get();
}

Device::Device() = default;
Device::~Device() {
    uninit();
}

Result Device::init(Context& context, const DeviceConfig& config) {
    // A second init without uninit is refused rather than replacing the open stream.
    if (stream_) return Result::DeviceAlreadyInitialized;
    if (config.deviceType != DeviceType::Capture || !config.dataCallback)
        return Result::InvalidArgs;
    Backend* backend = context.backendFor(config.capture.pDeviceID);
    if (backend == nullptr) return Result::DeviceNotInitialized;

    // Fill what the caller left to the device from the device's first native format.
    DeviceConfig filled = config;
    // Example: a caller asking only for S16 on a default device whose first native format is F32,
    // 2 channels, 48000 Hz gets S16, 2 channels, 48000 Hz.
    if (filled.capture.format == Format::Unknown || filled.capture.channels == 0 ||
        filled.sampleRate == 0) {
        std::vector<DeviceInfo> devices;
        if (const Result r = backend->captureDevices(devices); r != Result::Success) return r;
        const auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceInfo& d) {
            // With no id the entry marked default is taken; if the back end marks none, init fails
            // with DoesNotExist.
            return filled.capture.pDeviceID ? d.id == *filled.capture.pDeviceID : d.isDefault;
        });
        if (it == devices.end() || it->nativeDataFormats.empty()) return Result::DoesNotExist;
        const NativeDataFormat& native = it->nativeDataFormats.front();
        if (filled.capture.format == Format::Unknown) filled.capture.format = native.format;
        if (filled.capture.channels == 0) filled.capture.channels = native.channels;
        if (filled.sampleRate == 0) filled.sampleRate = native.sampleRate;
    }
    // PulseCapture derives its period length in frames from this value, and zero would make its
    // open() fail.
    if (filled.periodSizeInMilliseconds == 0) filled.periodSizeInMilliseconds = 10;
    return backend->openCapture(filled.capture.pDeviceID, filled, stream_);
}

Result Device::start() {
    if (!stream_) return Result::DeviceNotInitialized;
    return stream_->start();
}

void Device::uninit() {
    // Per CaptureStream's contract, destroying the stream stops it and waits for a running data
    // callback; resetting an empty pointer does nothing, so a repeated call is a no-op.
    stream_.reset();
}

}  // namespace platform::audio
