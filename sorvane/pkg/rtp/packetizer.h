// Splitting encoded units into RTP packets: the payloaders of VP8 (RFC 7741) and Opus (RFC 7587),
// their depacketising counterparts, and the packetiser that numbers and stamps the packets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sorvane/pkg/rtp/rtp.h"

namespace sorvane::rtp {

class Payloader {
  public:
    virtual ~Payloader() = default;
    // Payloads of at most maxSize bytes each, in order; none for an empty unit.
    virtual std::vector<std::vector<std::uint8_t>> Payload(
        std::size_t maxSize, std::span<const std::uint8_t> unit) const = 0;
};

// VP8 with the one-byte payload descriptor and no picture identifier: 0x10 (start of partition 0)
// on the first payload of a frame, 0x00 on the others.
class VP8Payloader final : public Payloader {
  public:
    std::vector<std::vector<std::uint8_t>> Payload(
        std::size_t maxSize, std::span<const std::uint8_t> unit) const override;
};

// Opus: one encoded unit per payload.
class OpusPayloader final : public Payloader {
  public:
    std::vector<std::vector<std::uint8_t>> Payload(
        std::size_t maxSize, std::span<const std::uint8_t> unit) const override;
};

// One VP8 payload taken apart (RFC 7741 section 4.2, including the optional extension bytes).
struct VP8Payload {
    bool StartOfPartition = false;
    std::uint8_t PartitionIndex = 0;
    std::vector<std::uint8_t> Data;
    static Result<VP8Payload> Unmarshal(std::span<const std::uint8_t> payload);
};

// Sequence numbers: consecutive, wrapping after 65535.
class Sequencer {
  public:
    virtual ~Sequencer() = default;
    virtual std::uint16_t NextSequenceNumber() = 0;
};

// Starts at a random value from 0 to 32766.
std::shared_ptr<Sequencer> NewRandomSequencer();
std::shared_ptr<Sequencer> NewFixedSequencer(std::uint16_t first);

class Packetizer {
  public:
    // The initial timestamp is random.
    Packetizer(std::uint16_t mtu, std::uint8_t payloadType, std::uint32_t ssrc,
               std::shared_ptr<const Payloader> payloader, std::shared_ptr<Sequencer> sequencer,
               std::uint32_t clockRate);

    // The packets of one unit: payloads of at most mtu - 12 bytes, the marker on the last one,
    // consecutive sequence numbers, one timestamp for all. The timestamp then advances by
    // `samples` (wrapping at 2^32). An empty unit gives no packets and leaves it unchanged.
    std::vector<Packet> Packetize(std::span<const std::uint8_t> unit, std::uint32_t samples);

    std::uint32_t ClockRate() const { return clockRate_; }
    std::uint32_t Timestamp() const { return timestamp_; }
    void SetTimestamp(std::uint32_t ts) { timestamp_ = ts; }

  private:
    std::uint16_t mtu_;
    std::uint8_t payloadType_;
    std::uint32_t ssrc_;
    std::shared_ptr<const Payloader> payloader_;
    std::shared_ptr<Sequencer> sequencer_;
    std::uint32_t clockRate_;
    std::uint32_t timestamp_;
};

}  // namespace sorvane::rtp
