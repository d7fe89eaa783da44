// Fake encoders for tests. The video encoder turns each frame into a unit of a chosen size whose
// bytes tell which frame it came from and whether it is a key frame (it answers ForceKeyFrame);
// the audio encoder re-cuts chunks to its latency and mixes them to the detected channel count,
// as the Opus encoder does, and emits a small unit per cut chunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sorvane/pkg/codec/codec.h"

namespace fake_capture {

// What a fake video unit says about itself.
struct VideoUnit {
    std::uint32_t frameNumber = 0;
    bool keyFrame = false;
    int width = 0;
    int height = 0;
};
// Parses a unit made by the fake video encoder; false when the bytes are not one.
bool ParseVideoUnit(const std::vector<std::uint8_t>& unit, VideoUnit& out);

struct AudioUnit {
    std::int16_t firstSample = 0;
    int frames = 0;
    int channels = 0;
};
bool ParseAudioUnit(const std::vector<std::uint8_t>& unit, AudioUnit& out);

class FakeVideoEncoderBuilder final : public sorvane::codec::VideoEncoderBuilder {
  public:
    // unitSize: bytes per encoded frame (at least 16); 0 makes every unit empty.
    explicit FakeVideoEncoderBuilder(std::string mimeType = "video/VP8",
                                     std::size_t unitSize = 3000);

    sorvane::Result<sorvane::codec::ReadCloserPtr> BuildVideoEncoder(
        sorvane::io::video::ReaderPtr reader, const sorvane::prop::Media& props) override;
    sorvane::codec::RTPCodec RTPCodec() const override;

    // When set, every build fails with this text.
    void FailBuilds(std::string text);
    int Builds() const { return builds_; }
    sorvane::prop::Media LastProps() const;
    // Encoders built by this builder that have been closed.
    int Closed() const;
    // ForceKeyFrame calls on its encoders; with FailKeyFrames they fail with the text.
    int KeyFrameRequests() const;
    void FailKeyFrames(std::string text);

    struct Shared;  // counters shared with the encoders

  private:
    std::string mimeType_;
    std::size_t unitSize_;
    std::atomic<int> builds_{0};
    mutable std::mutex mu_;
    std::string failText_;
    bool fail_ = false;
    sorvane::prop::Media lastProps_;
    std::shared_ptr<Shared> shared_;
};

class FakeAudioEncoderBuilder final : public sorvane::codec::AudioEncoderBuilder {
  public:
    explicit FakeAudioEncoderBuilder(
        std::chrono::nanoseconds latency = std::chrono::milliseconds(20));

    sorvane::Result<sorvane::codec::ReadCloserPtr> BuildAudioEncoder(
        sorvane::io::audio::ReaderPtr reader, const sorvane::prop::Media& props) override;
    sorvane::codec::RTPCodec RTPCodec() const override;

    int Builds() const { return builds_; }
    sorvane::prop::Media LastProps() const;

  private:
    std::chrono::nanoseconds latency_;
    std::atomic<int> builds_{0};
    mutable std::mutex mu_;
    sorvane::prop::Media lastProps_;
};

}  // namespace fake_capture
