/*
 * Parses compound RTCP datagrams into typed packets and builds the three outgoing messages.
 * Unmarshal walks the packets one after another using each header's length field, strips padding
 * and checks minimum body sizes. Any malformed packet rejects the whole datagram. The builders
 * share header(), which writes the fixed first 4 bytes.
 */
#include "sorvane/pkg/rtcp/rtcp.h"

#include "base/byte_order.h"

namespace sorvane::rtcp {

using trevanik::bigendian::get16;
using trevanik::bigendian::put32;

namespace {

std::vector<std::uint8_t> header(std::uint8_t count, std::uint8_t type, std::uint16_t words) {
    // 0x80 sets version 2 with no padding bit, and the count is masked to its 5 bits. words is the
    // packet length in 32-bit words minus one: a 12-byte PLI sends 2, and a 20-byte FIR sends 4.
    return {static_cast<std::uint8_t>(0x80 | (count & 0x1f)), type,
            static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words)};
}

// The least body length of a packet of this type and count, in bytes after the header.
std::size_t minimumBody(std::uint8_t type, std::uint8_t count) {
    switch (type) {
        // The sizes follow RFC 3550: a sender report has 24 bytes of SSRC and sender info, a
        // receiver report has a 4-byte SSRC, and each report block adds 24 bytes. Feedback packets
        // carry two 4-byte SSRCs. Source descriptions and unknown types have no minimum.
        case TypeSenderReport: return 24 + 24u * count;
        case TypeReceiverReport: return 4 + 24u * count;
        case TypeGoodbye: return 4u * count;
        case TypeApplicationDefined: return 8;
        case TypeTransportSpecificFeedback:
        case TypePayloadSpecificFeedback: return 8;
        default: return 0;
    }
}

}  // namespace

Result<std::vector<Packet>> Unmarshal(std::span<const std::uint8_t> data) {
    std::vector<Packet> packets;
    if (data.empty()) return Error("empty rtcp packet");
    std::size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 4) return Error("rtcp packet too short");
        auto first = data[at];
        if ((first >> 6) != 2) return Error("invalid rtcp packet version");
        Packet p;
        p.Count = first & 0x1f;
        p.Type = data[at + 1];
        // The length field counts words minus one, so a field of 2 means 12 bytes including the
        // header.
        std::size_t length = std::size_t{get16(data, at + 2)} * 4 + 4;
        if (length > data.size() - at) return Error("rtcp packet length exceeds the datagram");
        std::size_t bodyEnd = at + length;
        if (first & 0x20) {
            std::size_t pad = data[bodyEnd - 1];
            // The last byte holds the padding size. It must be at least 1 and no more than the
            // body, otherwise bodyEnd would fall below the header.
            if (pad == 0 || pad > length - 4) return Error("invalid rtcp padding");
            bodyEnd -= pad;
        }
        p.Body.assign(data.begin() + static_cast<long>(at + 4),
                      data.begin() + static_cast<long>(bodyEnd));
        if (p.Body.size() < minimumBody(p.Type, p.Count)) {
            return Error("rtcp packet too short for its type");
        }
        // After the 8-byte common part, each FIR entry is 8 bytes, so a 16-byte body passes and a
        // 12-byte body fails. minimumBody has already ensured at least 8 bytes, so the subtraction
        // cannot wrap.
        if (p.IsFullIntraRequest() && (p.Body.size() - 8) % 8 != 0) {
            return Error("invalid full intra request length");
        }
        packets.push_back(std::move(p));
        at += length;
    }
    return packets;
}

std::vector<std::uint8_t> MarshalPictureLossIndication(std::uint32_t senderSSRC,
                                                       std::uint32_t mediaSSRC) {
    auto b = header(1, TypePayloadSpecificFeedback, 2);
    put32(b, senderSSRC);
    put32(b, mediaSSRC);
    return b;
}

std::vector<std::uint8_t> MarshalFullIntraRequest(std::uint32_t senderSSRC, std::uint32_t mediaSSRC,
                                                  std::uint8_t sequenceNumber) {
    auto b = header(4, TypePayloadSpecificFeedback, 4);
    put32(b, senderSSRC);
    put32(b, 0);  // media source: unused with FIR
    put32(b, mediaSSRC);
    b.push_back(sequenceNumber);
    b.insert(b.end(), 3, 0);
    return b;
}

std::vector<std::uint8_t> MarshalReceiverReport(std::uint32_t senderSSRC) {
    auto b = header(0, TypeReceiverReport, 1);
    put32(b, senderSSRC);
    return b;
}

}  // namespace sorvane::rtcp
