// A fake WebRTC sender for binding capture tracks: it records every RTP packet the track writes
// (as bytes on the wire, parsed back) and lets a test inject RTCP datagrams, fail writes, and end
// the sender (its RTCP reads then return end-of-stream).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sorvane/local_track.h"
#include "sorvane/pkg/rtp/rtp.h"

namespace fake_capture {

class FakeBinding final : public sorvane::TrackLocalContext {
  public:
    FakeBinding(std::string id, std::vector<sorvane::codec::RTPCodecParameters> codecs,
                std::uint32_t ssrc);
    ~FakeBinding() override;

    std::string ID() const override { return id_; }
    std::vector<sorvane::codec::RTPCodecParameters> CodecParameters() const override {
        return codecs_;
    }
    std::uint32_t SSRC() const override { return ssrc_; }
    std::shared_ptr<sorvane::TrackLocalWriter> WriteStream() const override;
    std::shared_ptr<sorvane::RTCPReader> RTCPReader() const override;

    // Every packet written so far, parsed back from its marshalled bytes.
    std::vector<sorvane::rtp::Packet> Packets() const;
    // Waits until at least n packets were written; false on time-out.
    bool WaitForPackets(std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until the packets written so far hold at least n complete units (marker bits).
    bool WaitForUnits(std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::size_t LargestPacket() const;

    // Later writes fail with this text.
    void FailWrites(std::string text);
    // Queues one RTCP datagram for the track's RTCP reader.
    void InjectRTCP(std::vector<std::uint8_t> datagram);
    // Queues a read error (not end-of-stream) for the RTCP reader.
    void InjectRTCPError(std::string text);
    // The sender is gone: RTCP reads return end-of-stream once the queue is drained.
    void End();
    // How many RTCP reads have returned (data, errors or end-of-stream).
    int RTCPReads() const;

    struct Shared;  // state shared with the writer and the RTCP reader handed to the track

  private:
    std::string id_;
    std::vector<sorvane::codec::RTPCodecParameters> codecs_;
    std::uint32_t ssrc_;
    std::shared_ptr<Shared> shared_;
};

// The negotiated entries a browser might offer.
sorvane::codec::RTPCodecParameters VP8Params(std::uint8_t payloadType = 96);
sorvane::codec::RTPCodecParameters OpusParams(std::uint8_t payloadType = 111);
sorvane::codec::RTPCodecParameters H264Params(std::uint8_t payloadType = 102);

}  // namespace fake_capture
