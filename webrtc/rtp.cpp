/*
 * Reads from parsed RTCP packets what the peer connection needs, which media SSRCs a packet
 * targets and which sequence numbers a generic NACK requests, and builds report-free sender
 * reports. Every read is bounded by the body size, so a short body yields fewer results rather
 * than a read past its end.
 */
#include "webrtc/rtp.h"

#include "base/byte_order.h"

namespace webrtc::rtp {

using trevanik::bigendian::get16;
using trevanik::bigendian::get32;
using trevanik::bigendian::put16;
using trevanik::bigendian::put32;

std::uint16_t sequenceOf(std::span<const std::uint8_t> packet) {
    // Bytes 2 and 3 of the RTP header; a packet shorter than 4 bytes gives 0.
    return packet.size() >= 4 ? get16(packet, 2) : 0;
}

namespace rtcp {

using sorvane::rtcp::TypePayloadSpecificFeedback;
using sorvane::rtcp::TypeReceiverReport;
using sorvane::rtcp::TypeSenderReport;
using sorvane::rtcp::TypeTransportSpecificFeedback;

// Offsets below count from the end of the four-byte header.
std::vector<std::uint32_t> mediaSsrcs(const Packet& p) {
    std::vector<std::uint32_t> out;
    std::span<const std::uint8_t> b = p.Body;
    switch (p.Type) {
        case TypeSenderReport:
        case TypeReceiverReport: {
            // The SR body has the sender SSRC and 20 bytes of sender info before its blocks; the
            // RR body has only the SSRC. Each 24-byte block starts with its SSRC.
            std::size_t blocks = p.Type == TypeSenderReport ? 24 : 4;
            for (std::size_t i = 0; i < p.Count && blocks + 24 * i + 4 <= b.size(); ++i) {
                out.push_back(get32(b, blocks + 24 * i));
            }
            break;
        }
        case TypeTransportSpecificFeedback:
        case TypePayloadSpecificFeedback:
            // Feedback bodies start with the sender SSRC then the media SSRC; anything shorter
            // than 8 bytes names no one.
            if (b.size() < 8) break;
            if (p.Type == TypePayloadSpecificFeedback && p.Count == 4) {
                // FIR names its targets in the entries; the header's media source is unused.
                for (std::size_t at = 8; at + 8 <= b.size(); at += 8) out.push_back(get32(b, at));
            } else if (p.Type == TypePayloadSpecificFeedback && p.Count == 15) {
                // REMB: "REMB", count, bitrate, then the SSRCs it applies to.
                if (b.size() >= 16) {
                    // Byte 12 follows the "REMB" tag at 8..11 and counts the SSRCs listed from
                    // byte 16.
                    std::size_t n = b[12];
                    for (std::size_t i = 0; i < n && 16 + 4 * i + 4 <= b.size(); ++i) {
                        out.push_back(get32(b, 16 + 4 * i));
                    }
                }
            } else {
                out.push_back(get32(b, 4));
            }
            break;
        default: break;
    }
    return out;
}

std::vector<std::uint16_t> nackedSequences(const Packet& p) {
    std::vector<std::uint16_t> out;
    if (p.Type != TypeTransportSpecificFeedback || p.Count != 1) return out;
    std::span<const std::uint8_t> b = p.Body;
    // Each 4-byte entry is a PID and a bitmask whose bit i asks for PID+i+1, wrapping past 65535.
    // Example: PID 100 with mask 0x0005 gives 100, 101, 103.
    for (std::size_t at = 8; at + 4 <= b.size(); at += 4) {
        std::uint16_t pid = get16(b, at);
        std::uint16_t blp = get16(b, at + 2);
        out.push_back(pid);
        for (int bit = 0; bit < 16; ++bit) {
            if (blp & (1u << bit)) out.push_back(static_cast<std::uint16_t>(pid + bit + 1));
        }
    }
    return out;
}

std::vector<std::uint8_t> senderReport(const SenderInfo& info) {
    std::vector<std::uint8_t> out;
    out.reserve(28);
    // Version 2, no padding, report count 0; the 28 bytes are 7 words, hence the length 6.
    out.push_back(0x80);
    out.push_back(TypeSenderReport);
    put16(out, 6);  // length in 32-bit words minus one
    put32(out, info.ssrc);
    put32(out, static_cast<std::uint32_t>(info.ntpTime >> 32));
    put32(out, static_cast<std::uint32_t>(info.ntpTime));
    put32(out, info.rtpTime);
    put32(out, info.packetCount);
    put32(out, info.octetCount);
    return out;
}

}  // namespace rtcp
}  // namespace webrtc::rtp
