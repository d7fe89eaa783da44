// The RTCP a peer connection reads and writes itself: which senders a packet concerns, NACK
// requests (RFC 4585), and sender reports.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sorvane/pkg/rtcp/rtcp.h"

namespace webrtc::rtp {

// The sequence number of a serialized RTP packet (also of a protected one: the header is clear).
std::uint16_t sequenceOf(std::span<const std::uint8_t> packet);

namespace rtcp {

using Packet = sorvane::rtcp::Packet;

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
