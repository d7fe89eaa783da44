// The synthetic microphones (see platform/linux/synthetic/synthetic.h): a sine tone, one period
// at a time at the real-time pace, on a capture thread of their own.
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/linux/audio/backend.h"
#include "platform/linux/synthetic/synthetic.h"

namespace platform::audio {

namespace {

using synthetic::Behaviour;
using synthetic::Mode;

using Microphone = synthetic::Device;

// The names are what openCapture matches a device id's text against exactly. The second field
// holds the behaviour words that synthetic::behaviourOf reads together with the name.
constexpr Microphone kMicrophones[] = {
    {"Synthetic Microphone", "healthy"},
    {"Synthetic Microphone (stall)", "stall-after=50"},
    {"Synthetic Microphone (silent)", "silent"},
    {"Synthetic Microphone (fail-record)", "fail-record"},
};

// The peak is half of full scale, so S16 samples stay near ±16384 (0.5 × 32767, rounded).
constexpr double kAmplitude = 0.5;

class SineCapture final : public CaptureStream {
  public:
    // periodFrames_ uses integer division. For example, 48000 Hz at 10 ms gives 480 frames, and
    // 44100 Hz at 10 ms gives 441. buffer_ holds one interleaved period: 480 frames × 2 channels ×
    // 2 bytes (S16) = 1920 bytes. openCapture rejects any configuration where periodFrames_ comes
    // to zero.
    SineCapture(const DeviceConfig& config, Behaviour behaviour)
        : callback_(config.dataCallback),
          format_(config.capture.format),
          channels_(config.capture.channels),
          rate_(config.sampleRate),
          periodFrames_(config.sampleRate * config.periodSizeInMilliseconds / 1000),
          period_(std::chrono::milliseconds(config.periodSizeInMilliseconds)),
          behaviour_(behaviour),
          buffer_(std::size_t(periodFrames_) * channels_ * bytesPerSample(format_)) {}

    Result start() override {
        // A second start after a success does nothing, so the ticker is never started twice. After
        // a failure, started_ stays false and a later call tries again.
        if (started_) return Result::Success;
        started_ = ticker_.start(period_, [this](std::uint64_t n) {
            // This runs on each tick of ticker_. A tick that behaviour_.delivers rejects skips
            // both fill and the callback, so phase_ does not advance and the tone resumes where it
            // left off.
            if (!behaviour_.delivers(n)) return;
            fill();
            // Every period goes out in the same buffer_, and the next period's fill rewrites those
            // bytes.
            callback_(buffer_.data(), periodFrames_);
        });
        return started_ ? Result::Success : Result::FailedToStartBackendDevice;
    }

  private:
    void fill() {
        // This is the phase increment per frame in radians. For example, 440 Hz at 48000 Hz gives
        // 2π×440/48000 ≈ 0.0576. Every channel of a frame gets the same value.
        const double step = 2 * std::numbers::pi * behaviour_.toneHz / rate_;
        for (std::uint32_t i = 0; i < periodFrames_; ++i, phase_ += step) {
            const double value = kAmplitude * std::sin(phase_);
            for (std::uint32_t c = 0; c < channels_; ++c) {
                const std::size_t at = std::size_t(i) * channels_ + c;
                // Every format other than F32 is written as 16-bit; openCapture admits only S16
                // and F32.
                if (format_ == Format::F32) {
                    const float f = float(value);
                    // memcpy stores the sample into the byte buffer in the machine's byte order.
                    // Sample index `at` starts at byte at×4 here and at×2 in the S16 branch.
                    std::memcpy(buffer_.data() + at * 4, &f, 4);
                } else {
                    // The value is scaled to 16-bit and rounded: 0.5 × 32767 = 16383.5, which
                    // lround turns into 16384.
                    const auto s = std::int16_t(std::lround(value * 32767));
                    std::memcpy(buffer_.data() + at * 2, &s, 2);
                }
            }
        }
        // The phase is wrapped once per period so that it stays below 2π and std::sin keeps its
        // precision over long runs.
        phase_ = std::fmod(phase_, 2 * std::numbers::pi);
    }

    DataCallback callback_;
    Format format_;
    std::uint32_t channels_;
    std::uint32_t rate_;
    std::uint32_t periodFrames_;
    std::chrono::milliseconds period_;
    Behaviour behaviour_;
    std::vector<std::uint8_t> buffer_;
    double phase_ = 0;
    bool started_ = false;
    synthetic::Ticker ticker_;  // last: stopped before the rest goes
};

class SyntheticBackend final : public Backend {
  public:
    const char* name() const override { return "synthetic"; }

    // This appends to `out` without clearing it. Every microphone, including the failing ones,
    // reports the same two formats: S16 and F32, 2 channels, 48000 Hz.
    Result captureDevices(std::vector<DeviceInfo>& out) override {
        for (const auto& m : kMicrophones) {
            DeviceInfo device;
            // The identifier is the name, so the hexadecimal label decodes to it.
            device.id = DeviceId::fromText(m.name);
            std::strncpy(device.name.data(), m.name, device.name.size() - 1);
            device.nativeDataFormats = {{Format::S16, 2, 48000, 0}, {Format::F32, 2, 48000, 0}};
            out.push_back(std::move(device));
        }
        return Result::Success;
    }

    Result openCapture(const DeviceId* id, const DeviceConfig& config,
                       std::unique_ptr<CaptureStream>& out) override {
        const Microphone* mic = nullptr;
        for (const auto& m : kMicrophones) {
            // The loop does not stop at a match. A null id matches nothing and ends in
            // DoesNotExist.
            if (id != nullptr && id->text() == m.name) mic = &m;
        }
        if (mic == nullptr) return Result::DoesNotExist;
        const Behaviour behaviour = synthetic::behaviourOf(mic->name, mic->words);
        // A microphone set to fail recording, or to fail opening, is refused here at open time
        // rather than when the stream starts.
        if (behaviour.mode == Mode::FailRecord || behaviour.mode == Mode::FailOpen) {
            return Result::FailedToOpenBackendDevice;
        }
        // The last test repeats the constructor's frame arithmetic. For example, 8000 Hz with a 0
        // ms period gives 0 frames, which is refused here instead of producing an empty buffer.
        if ((config.capture.format != Format::S16 && config.capture.format != Format::F32) ||
            config.capture.channels == 0 || config.sampleRate == 0 ||
            config.sampleRate * config.periodSizeInMilliseconds / 1000 == 0) {
            return Result::FormatNotSupported;
        }
        out = std::make_unique<SineCapture>(config, behaviour);
        return Result::Success;
    }
};

}  // namespace

std::unique_ptr<Backend> makeSyntheticBackend() {
    return std::make_unique<SyntheticBackend>();
}

}  // namespace platform::audio
