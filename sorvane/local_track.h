// The contract between a live capture track and the WebRTC stack that sends it to peers.
//
// The stack implements TrackLocalContext once per RTP sender and calls Bind when the sender
// starts and Unbind when it stops. On a successful Bind the track starts, for that sender alone,
// one writer task (its own encoder, its own RTP sequence and timestamp state, packets written
// through WriteStream) and, for video, one task reading that sender's RTCP (key-frame requests).
// Nothing here depends on a particular WebRTC library.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "sorvane/pkg/codec/codec.h"
#include "sorvane/pkg/errors/errors.h"
#include "sorvane/pkg/rtp/rtp.h"

namespace sorvane {

enum class RTPCodecType { Audio = 1, Video = 2 };

// Writes one RTP packet to the peer. Called from the binding's writer thread only. A failed write
// ends the capture track for every consumer, so the stack must keep it working until Unbind for
// that sender has returned.
class TrackLocalWriter {
  public:
    virtual ~TrackLocalWriter() = default;
    // Returns the number of bytes written (header and payload).
    virtual Result<std::size_t> WriteRTP(const rtp::Header& header,
                                         std::span<const std::uint8_t> payload) = 0;
};

// Reads the RTCP that the peer sends for this sender. Called from the binding's RTCP thread only.
class RTCPReader {
  public:
    virtual ~RTCPReader() = default;
    // Waits for one datagram and copies one whole compound RTCP packet into the buffer (1500
    // bytes), returning its length. Returns an end-of-stream error (Eof()) once the sender
    // is gone, and keeps returning it; that must happen without further input from the peer.
    virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
};

// The stack's per-binding object.
class TrackLocalContext {
  public:
    virtual ~TrackLocalContext() = default;
    // Unique per RTP sender; Unbind finds the binding by it.
    virtual std::string ID() const = 0;
    // The codecs negotiated for this sender, in the stack's order of preference, each with the
    // payload type the peer gave it.
    virtual std::vector<codec::RTPCodecParameters> CodecParameters() const = 0;
    // Fixed before Bind is called.
    virtual std::uint32_t SSRC() const = 0;
    virtual std::shared_ptr<TrackLocalWriter> WriteStream() const = 0;
    virtual std::shared_ptr<sorvane::RTCPReader> RTCPReader() const = 0;
};

class LocalTrack {
  public:
    virtual ~LocalTrack() = default;

    // Tries the negotiated codecs in order and binds the first one the track can encode. Returns
    // that entry unchanged; every RTP packet of the binding carries its payload type. Waits for
    // one live frame or chunk (the encoder needs its size or format), so it can take a frame time.
    // On failure nothing is left behind and the error lists one "<mime>: <reason>" line per codec
    // tried, separated by blank lines. Binds of one track are serialised. A stop requested on
    // `stop` ends the wait for the frame, or for the bind's turn, at once, with BindStopped() and
    // nothing left behind.
    virtual Result<codec::RTPCodecParameters> Bind(const TrackLocalContext& ctx,
                                                   std::stop_token stop = {}) = 0;

    // Stops the binding of ctx.ID(): returns once its writer has finished its current write and
    // will write no more. Returns at once for a context that is not bound. Never fails.
    virtual Status Unbind(const TrackLocalContext& ctx) = 0;

    virtual std::string ID() const = 0;
    // Empty.
    virtual std::string RID() const = 0;
    // A fresh random UUID text on every call.
    virtual std::string StreamID() const = 0;
    virtual RTPCodecType Kind() const = 0;
};

using LocalTrackPtr = std::shared_ptr<LocalTrack>;

// What a Bind ended by its stop returns: "bind stopped".
const Error& BindStopped();

}  // namespace sorvane
