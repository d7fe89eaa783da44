// Collects what an audio-layer capture device delivers, for the tests of the layer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/linux/audio/audio.h"

namespace trevanik::testing {

namespace audio = platform::audio;

// Keeps channel 0 of every period as floats, and the frame count of every period.
class Recorder {
  public:
    // Returns a callback that holds this Recorder by pointer, so the Recorder must outlive every
    // device that uses it. The format and channel count must match the device's capture settings,
    // and any format other than F32 is read as 16-bit signed samples.
    audio::DataCallback callback(audio::Format format, std::uint32_t channels) {
        return [this, format, channels](const void* input, std::uint32_t frames) {
            std::lock_guard lock(mu_);
            // Each call to the callback records one period, so the size of periods_ counts the
            // callbacks received so far.
            periods_.push_back(frames);
            for (std::uint32_t i = 0; i < frames; ++i) {
                // Frames are interleaved, so channel 0 of frame i is sample i*channels. With 2
                // channels, frame 3 starts at sample 6, which is byte 24 for F32 and byte 12 for
                // 16-bit.
                const std::size_t at = std::size_t(i) * channels;  // channel 0
                if (format == audio::Format::F32) {
                    float f;
                    // memcpy instead of a cast, because nothing guarantees the input buffer is
                    // aligned for float.
                    std::memcpy(&f, static_cast<const char*>(input) + at * 4, 4);
                    samples_.push_back(f);
                } else {
                    std::int16_t s;
                    std::memcpy(&s, static_cast<const char*>(input) + at * 2, 2);
                    // Scales 16-bit samples into [-1, 1): -32768 gives -1.0 and 32767 gives about
                    // 0.99997.
                    samples_.push_back(float(s) / 32768.0f);
                }
            }
            // Wakes every waitPeriods caller so it can recheck the count against its target.
            cv_.notify_all();
        };
    }
    bool waitPeriods(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        // The predicate is checked before any waiting and after every wakeup. It returns true at
        // once if n periods are already in, and false if the timeout ends first.
        return cv_.wait_for(lock, timeout, [&] { return periods_.size() >= n; });
    }
    // Returns a copy taken under the lock, so tests can read while the callback is still
    // appending.
    std::vector<std::uint32_t> periods() const {
        std::lock_guard lock(mu_);
        return periods_;
    }
    std::vector<float> samples() const {
        std::lock_guard lock(mu_);
        return samples_;
    }

  private:
    // mutable so the const getters can lock it.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::uint32_t> periods_;
    std::vector<float> samples_;
};

// A capture configuration at 48000 Hz with 20 ms periods.
inline audio::DeviceConfig captureConfig(const audio::DeviceId* id, audio::Format format,
                                         std::uint32_t channels, audio::DataCallback callback) {
    auto config = audio::deviceConfigInit(audio::DeviceType::Capture);
    config.sampleRate = 48000;
    config.periodSizeInMilliseconds = 20;
    config.capture.pDeviceID = id;
    config.capture.format = format;
    config.capture.channels = channels;
    config.dataCallback = std::move(callback);
    return config;
}

}  // namespace trevanik::testing
