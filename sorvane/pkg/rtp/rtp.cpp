/*
 * Writes and parses RTP packets. Marshal emits the fixed header, the CSRC list and then the
 * payload. Unmarshal reads the same layout back, checking each length before it reads. It skips a
 * header extension without keeping it and removes trailing padding, so the payload holds only
 * media bytes.
 */
#include "sorvane/pkg/rtp/rtp.h"

#include "base/byte_order.h"

namespace sorvane::rtp {

using trevanik::bigendian::get16;
using trevanik::bigendian::get32;
using trevanik::bigendian::put16;
using trevanik::bigendian::put32;

std::vector<std::uint8_t> Header::Marshal() const {
    std::vector<std::uint8_t> b;
    b.reserve(MarshalSize());
    b.push_back(
        static_cast<std::uint8_t>(Version << 6 | (Padding ? 0x20 : 0) | (CSRC.size() & 0x0f)));
    b.push_back(static_cast<std::uint8_t>((Marker ? 0x80 : 0) | (PayloadType & 0x7f)));
    put16(b, SequenceNumber);
    put32(b, Timestamp);
    put32(b, SSRC);
    for (auto c : CSRC) put32(b, c);
    return b;
}

std::vector<std::uint8_t> Packet::Marshal() const {
    auto b = header.Marshal();
    b.insert(b.end(), Payload.begin(), Payload.end());
    return b;
}

Result<Packet> Packet::Unmarshal(std::span<const std::uint8_t> data) {
    if (data.size() < 12) return Error("rtp packet too short");
    Packet p;
    auto& h = p.header;
    h.Version = data[0] >> 6;
    if (h.Version != 2) return Error("unsupported rtp version");
    h.Padding = (data[0] & 0x20) != 0;
    h.Extension = (data[0] & 0x10) != 0;
    std::size_t csrcs = data[0] & 0x0f;
    h.Marker = (data[1] & 0x80) != 0;
    h.PayloadType = data[1] & 0x7f;
    h.SequenceNumber = get16(data, 2);
    h.Timestamp = get32(data, 4);
    h.SSRC = get32(data, 8);
    std::size_t at = 12;
    // Each CSRC takes 4 bytes, so a count of 2 needs 20 bytes before anything after the CSRC list.
    if (data.size() < at + 4 * csrcs) return Error("rtp packet too short");
    for (std::size_t i = 0; i < csrcs; ++i, at += 4) h.CSRC.push_back(get32(data, at));
    if (h.Extension) {
        if (data.size() < at + 4) return Error("rtp packet too short");
        // The extension header has 2 bytes of profile followed by a length in 32-bit words. The
        // body is skipped: a length of 1 skips 8 bytes in all.
        std::size_t words = get16(data, at + 2);
        at += 4 + 4 * words;
        if (data.size() < at) return Error("rtp packet too short");
    }
    std::size_t end = data.size();
    if (h.Padding) {
        std::size_t pad = data[end - 1];
        // The padding count in the last byte must be at least 1 and must fit within the bytes
        // after the header, so end never drops below at.
        if (pad == 0 || pad > end - at) return Error("invalid rtp padding");
        end -= pad;
    }
    p.Payload.assign(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(end));
    return p;
}

}  // namespace sorvane::rtp
