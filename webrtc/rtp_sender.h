// One sender of a peer connection and the binding context its track binds to: the SSRC and codecs
// fixed at negotiation, RTP writing with a short history for retransmission, and the RTCP about
// this sender for its track to read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "sorvane/local_track.h"
#include "webrtc/codec.h"
#include "webrtc/media_transport.h"
#include "webrtc/rtp.h"

namespace webrtc {

class RtpSender final : public sorvane::TrackLocalContext,
                        public sorvane::TrackLocalWriter,
                        public sorvane::RTCPReader,
                        public std::enable_shared_from_this<RtpSender> {
  public:
    static constexpr std::size_t kRtcpQueue = 32;
    static constexpr std::size_t kHistory = 512;

    RtpSender(sorvane::LocalTrackPtr track, std::uint32_t ssrc, std::string id,
              std::string streamId, std::shared_ptr<MediaTransport> transport);

    // The binding context.
    std::string ID() const override { return id_; }
    std::vector<RTPCodecParameters> CodecParameters() const override;
    std::uint32_t SSRC() const override { return ssrc_; }
    std::shared_ptr<sorvane::TrackLocalWriter> WriteStream() const override;
    std::shared_ptr<sorvane::RTCPReader> RTCPReader() const override;

    // Never fails for a fault of the connection (not up yet, lost, closed): a failed write would
    // end the track for every other peer too. Such packets are dropped.
    trevanik::Result<std::size_t> WriteRTP(const sorvane::rtp::Header& header,
                                           std::span<const std::uint8_t> payload) override;
    trevanik::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;

    const sorvane::LocalTrackPtr& track() const { return track_; }
    const std::string& streamId() const { return streamId_; }
    MediaKind kind() const { return kind_; }

    // Set at negotiation, before any bind.
    void setCodecs(std::vector<RTPCodecParameters> codecs);

    // A compound RTCP packet that concerns this sender (from the main loop). The oldest waiting
    // one is dropped when the reader falls behind.
    void deliverRtcp(std::span<const std::uint8_t> compound);
    // Sends again what the peer reports lost and still is in the history.
    void retransmit(std::span<const std::uint16_t> sequences);
    // A sender report when anything was sent since the last one.
    std::optional<std::vector<std::uint8_t>> senderReport(
        std::chrono::system_clock::time_point now);

    // The sender is gone: reads end, writes are dropped.
    void close();

  private:
    const sorvane::LocalTrackPtr track_;
    const MediaKind kind_;
    const std::uint32_t ssrc_;
    const std::string id_;
    const std::string streamId_;
    const std::shared_ptr<MediaTransport> transport_;

    mutable std::mutex mu_;
    std::condition_variable rtcpReady_;
    std::vector<RTPCodecParameters> codecs_;
    std::deque<std::vector<std::uint8_t>> rtcp_;
    bool closed_ = false;
    std::vector<std::vector<std::uint8_t>> history_;  // by sequence number modulo kHistory
    std::uint32_t packets_ = 0;
    std::uint32_t octets_ = 0;
    std::uint32_t reportedPackets_ = 0;
    std::uint32_t lastTimestamp_ = 0;
    std::uint32_t clockRate_ = 0;
    std::chrono::system_clock::time_point lastSent_;
};

}  // namespace webrtc
