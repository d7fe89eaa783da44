// The Opus encoder over libopus: the builder the codec selector holds, and its settings.
#pragma once

#include <chrono>
#include <memory>

#include "sorvane/pkg/codec/codec.h"
#include "sorvane/pkg/errors/errors.h"
#include "sorvane/pkg/wave/mixer/mixer.h"

namespace sorvane::codec::opus {

// The duration of one Opus frame.
class Latency {
  public:
    constexpr Latency() = default;
    constexpr explicit Latency(std::chrono::nanoseconds d) : d_(d) {}
    // True exactly for the Opus frame durations: 2.5, 5, 10, 20, 40 and 60 ms.
    bool Validate() const;
    constexpr std::chrono::nanoseconds Duration() const { return d_; }

  private:
    std::chrono::nanoseconds d_{0};
};

inline constexpr Latency Latency2500us{std::chrono::microseconds(2500)};
inline constexpr Latency Latency5ms{std::chrono::milliseconds(5)};
inline constexpr Latency Latency10ms{std::chrono::milliseconds(10)};
inline constexpr Latency Latency20ms{std::chrono::milliseconds(20)};
inline constexpr Latency Latency40ms{std::chrono::milliseconds(40)};
inline constexpr Latency Latency60ms{std::chrono::milliseconds(60)};

class Params final : public BaseParams, public AudioEncoderBuilder {
  public:
    // Adapts chunks to the encoder's channel count; none means MonoMixer.
    std::shared_ptr<const wave::mixer::ChannelMixer> ChannelMixer;
    opus::Latency Latency;

    // An encoder for chunks of p.SampleRate and p.ChannelCount, regrouped into frames of one
    // latency each. A BitRate of 0 means 32000.
    Result<ReadCloserPtr> BuildAudioEncoder(io::audio::ReaderPtr reader,
                                            const prop::Media& p) override;
    // "audio/opus" at 48000 Hz, 2 channels, payload type 111, with this latency.
    codec::RTPCodec RTPCodec() const override;
};

}  // namespace sorvane::codec::opus
