// The encoder vocabulary of the capture layer: encoders (ReadCloser), their controllers, the
// builders that make them over a reader of frames or chunks, and the RTP description of what a
// builder's encoders produce.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sorvane/pkg/errors/errors.h"
#include "sorvane/pkg/io/audio/audio.h"
#include "sorvane/pkg/io/io.h"
#include "sorvane/pkg/io/video/video.h"
#include "sorvane/pkg/prop/prop.h"
#include "sorvane/pkg/rtp/packetizer.h"

namespace sorvane::codec {

struct RTCPFeedback {
    std::string Type;       // "nack", "ccm", "goog-remb", ...
    std::string Parameter;  // "pli", "fir" or empty
    bool operator==(const RTCPFeedback&) const = default;
};

// The negotiated parameters of one codec, as a WebRTC stack describes it in SDP.
struct RTPCodecParameters {
    std::string MimeType;  // "video/VP8", "audio/opus"
    std::uint32_t ClockRate = 0;
    std::uint16_t Channels = 0;
    std::string SDPFmtpLine;
    std::vector<codec::RTCPFeedback> RTCPFeedback;
    std::uint8_t PayloadType = 0;
    bool operator==(const RTPCodecParameters&) const = default;
};

// What a builder's encoders produce, and how one encoded unit becomes RTP payloads.
struct RTPCodec {
    RTPCodecParameters Parameters;
    std::shared_ptr<const rtp::Payloader> Payloader;
    // The length of audio that one encoded unit covers; zero for video.
    std::chrono::nanoseconds Latency{0};

    std::vector<std::vector<std::uint8_t>> Payload(std::size_t maxSize,
                                                   std::span<const std::uint8_t> unit) const {
        return Payloader->Payload(maxSize, unit);
    }
};

// VP8 at the clock rate: "video/VP8", no channels, no fmtp line, feedback "nack pli" and
// "ccm fir" (the encoder answers both key-frame requests), payload type 96, the VP8 payloader.
RTPCodec NewRTPVP8Codec(std::uint32_t clockRate);
// Opus at the clock rate: "audio/opus", 2 channels, fmtp "minptime=10;useinbandfec=1", payload
// type 111, the Opus payloader, and the given latency.
RTPCodec NewRTPOpusCodec(std::uint32_t clockRate, std::chrono::nanoseconds latency);

// Any value an encoder exposes for control; callers test it (dynamic_pointer_cast) for the
// controller interfaces they know.
class EncoderController {
  public:
    virtual ~EncoderController() = default;
};

using EncoderControllerPtr = std::shared_ptr<EncoderController>;

// Makes the encoder's next output a key frame. Called from another thread than Read.
class KeyFrameController : public virtual EncoderController {
  public:
    virtual Status ForceKeyFrame() = 0;
};

// An encoder over one reader of frames or chunks. Read waits for the next frame or chunk of its
// reader and returns the encoded unit (possibly empty) with a release function for its bytes.
// Close may be called more than once and from another thread than Read; a Read after Close
// returns end-of-stream. Controller may be called after Close.
class ReadCloser {
  public:
    virtual ~ReadCloser() = default;
    virtual io::ReadResult<std::vector<std::uint8_t>> Read() = 0;
    virtual Status Close() = 0;
    virtual EncoderControllerPtr Controller() = 0;
};

using ReadCloserPtr = std::shared_ptr<ReadCloser>;

class VideoEncoderBuilder {
  public:
    virtual ~VideoEncoderBuilder() = default;
    // An encoder over the reader for frames of the property set (of which an encoder uses what
    // it needs: VP8 the width and height). The reader is not used again when the build fails.
    virtual Result<ReadCloserPtr> BuildVideoEncoder(io::video::ReaderPtr reader,
                                                    const prop::Media& props) = 0;
    // A new description on every call.
    virtual codec::RTPCodec RTPCodec() const = 0;
};

class AudioEncoderBuilder {
  public:
    virtual ~AudioEncoderBuilder() = default;
    // An encoder over the reader for chunks of the property set (Opus: sample rate and channel
    // count).
    virtual Result<ReadCloserPtr> BuildAudioEncoder(io::audio::ReaderPtr reader,
                                                    const prop::Media& props) = 0;
    virtual codec::RTPCodec RTPCodec() const = 0;
};

using VideoEncoderBuilderPtr = std::shared_ptr<VideoEncoderBuilder>;
using AudioEncoderBuilderPtr = std::shared_ptr<AudioEncoderBuilder>;

// Settings shared by the builders.
struct BaseParams {
    int BitRate = 0;           // bits per second
    int KeyFrameInterval = 0;  // frames between key frames at most
};

}  // namespace sorvane::codec
