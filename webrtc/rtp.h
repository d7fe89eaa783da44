// RTP packets as we send them (RFC 3550), and the RTCP we read and write: walking a compound
// packet, the senders it concerns, NACK requests (RFC 4585) and sender reports.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace webrtc::rtp {

struct Header {
    bool marker = false;
    std::uint8_t payloadType = 0;
    std::uint16_t sequenceNumber = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::vector<std::uint32_t> csrc;
};

// The header's bytes followed by the payload; no padding, no extension.
std::vector<std::uint8_t> serialize(const Header& header, std::span<const std::uint8_t> payload);

// Sequence number and timestamp of a serialized packet.
std::uint16_t sequenceOf(std::span<const std::uint8_t> packet);

namespace rtcp {

constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kTransportFeedback = 205;  // generic NACK is format 1
constexpr std::uint8_t kPayloadFeedback = 206;    // PLI format 1, FIR format 4, REMB format 15

struct Packet {
    std::uint8_t type = 0;
    std::uint8_t count = 0;  // the five bits after padding: report count or feedback format
    std::span<const std::uint8_t> bytes;  // the whole packet, header included
};

// The packets of a compound packet; none when the bytes are not a well-formed compound.
std::optional<std::vector<Packet>> split(std::span<const std::uint8_t> compound);

// The media sources a packet speaks about: report blocks, feedback targets, FIR entries.
std::vector<std::uint32_t> mediaSsrcs(const Packet& packet);

// Sequence numbers a generic NACK asks for again (empty for any other packet).
std::vector<std::uint16_t> nackedSequences(const Packet& packet);

struct SenderInfo {
    std::uint32_t ssrc = 0;
    std::uint64_t ntpTime = 0;  // 32.32 fixed point seconds since 1900
    std::uint32_t rtpTime = 0;
    std::uint32_t packetCount = 0;
    std::uint32_t octetCount = 0;
};

// A sender report without report blocks.
std::vector<std::uint8_t> senderReport(const SenderInfo& info);

}  // namespace rtcp
}  // namespace webrtc::rtp
