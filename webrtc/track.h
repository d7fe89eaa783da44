// What a local track binds to: one binding context per sender of a peer connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backend/base/result.h"
#include "webrtc/codec.h"
#include "webrtc/rtp.h"

namespace webrtc {

// Status code of the error a read returns once its sender is gone.
constexpr int kEndOfStream = -1;

class TrackLocalWriter {
  public:
    virtual ~TrackLocalWriter() = default;
    // Writes one RTP packet; returns the bytes of header and payload.
    virtual trevanik::Result<std::size_t> WriteRTP(const rtp::Header& header,
                                                   std::span<const std::uint8_t> payload) = 0;
};

class RTCPReader {
  public:
    virtual ~RTCPReader() = default;
    // Waits for one compound RTCP packet about this sender; an error with status kEndOfStream once
    // the sender is gone.
    virtual trevanik::Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
};

class TrackLocalContext {
  public:
    virtual ~TrackLocalContext() = default;
    virtual std::string ID() const = 0;
    virtual std::vector<RTPCodecParameters> CodecParameters() const = 0;
    virtual std::uint32_t SSRC() const = 0;
    virtual TrackLocalWriter& WriteStream() = 0;
    virtual webrtc::RTCPReader& RTCPStream() = 0;
};

class TrackLocal {
  public:
    virtual ~TrackLocal() = default;
    virtual trevanik::Result<RTPCodecParameters> Bind(
        const std::shared_ptr<TrackLocalContext>& context) = 0;
    virtual trevanik::Status Unbind(const std::shared_ptr<TrackLocalContext>& context) = 0;
    virtual std::string ID() const = 0;
    virtual std::string RID() const = 0;
    virtual std::string StreamID() const = 0;
    virtual MediaKind Kind() const = 0;
};

}  // namespace webrtc
