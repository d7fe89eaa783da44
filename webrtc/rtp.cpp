#include "webrtc/rtp.h"

namespace webrtc::rtp {

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}

}  // namespace

std::vector<std::uint8_t> serialize(const Header& header, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    std::size_t csrcCount = header.csrc.size() > 15 ? 15 : header.csrc.size();
    out.reserve(12 + 4 * csrcCount + payload.size());
    out.push_back(static_cast<std::uint8_t>(0x80 | csrcCount));
    out.push_back(
        static_cast<std::uint8_t>((header.marker ? 0x80 : 0) | (header.payloadType & 0x7f)));
    put16(out, header.sequenceNumber);
    put32(out, header.timestamp);
    put32(out, header.ssrc);
    for (std::size_t i = 0; i < csrcCount; ++i) put32(out, header.csrc[i]);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::uint16_t sequenceOf(std::span<const std::uint8_t> packet) {
    return packet.size() >= 4 ? get16(packet, 2) : 0;
}

namespace rtcp {

std::optional<std::vector<Packet>> split(std::span<const std::uint8_t> compound) {
    std::vector<Packet> packets;
    std::size_t at = 0;
    while (at < compound.size()) {
        if (compound.size() - at < 4) return std::nullopt;
        std::uint8_t first = compound[at];
        if (first >> 6 != 2) return std::nullopt;
        std::size_t length = (static_cast<std::size_t>(get16(compound, at + 2)) + 1) * 4;
        if (length > compound.size() - at) return std::nullopt;
        packets.push_back({compound[at + 1], static_cast<std::uint8_t>(first & 0x1f),
                           compound.subspan(at, length)});
        at += length;
    }
    if (packets.empty()) return std::nullopt;
    return packets;
}

std::vector<std::uint32_t> mediaSsrcs(const Packet& p) {
    std::vector<std::uint32_t> out;
    auto b = p.bytes;
    switch (p.type) {
        case kSenderReport:
        case kReceiverReport: {
            std::size_t blocks = p.type == kSenderReport ? 28 : 8;
            for (std::size_t i = 0; i < p.count && blocks + 24 * i + 4 <= b.size(); ++i) {
                out.push_back(get32(b, blocks + 24 * i));
            }
            break;
        }
        case kTransportFeedback:
        case kPayloadFeedback:
            if (b.size() < 12) break;
            if (p.type == kPayloadFeedback && p.count == 4) {
                // FIR names its targets in the entries; the header's media source is unused.
                for (std::size_t at = 12; at + 8 <= b.size(); at += 8) out.push_back(get32(b, at));
            } else if (p.type == kPayloadFeedback && p.count == 15) {
                // REMB: "REMB", count, bitrate, then the SSRCs it applies to.
                if (b.size() >= 20) {
                    std::size_t n = b[16];
                    for (std::size_t i = 0; i < n && 20 + 4 * i + 4 <= b.size(); ++i) {
                        out.push_back(get32(b, 20 + 4 * i));
                    }
                }
            } else {
                out.push_back(get32(b, 8));
            }
            break;
        default: break;
    }
    return out;
}

std::vector<std::uint16_t> nackedSequences(const Packet& p) {
    std::vector<std::uint16_t> out;
    if (p.type != kTransportFeedback || p.count != 1) return out;
    for (std::size_t at = 12; at + 4 <= p.bytes.size(); at += 4) {
        std::uint16_t pid = get16(p.bytes, at);
        std::uint16_t blp = get16(p.bytes, at + 2);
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
    out.push_back(0x80);
    out.push_back(kSenderReport);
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
