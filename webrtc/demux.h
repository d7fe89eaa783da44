// What a datagram on the one bundled socket is, by its first bytes (RFC 7983, RFC 5761).
#pragma once

#include <cstdint>
#include <span>

namespace webrtc {

enum class PacketClass { Stun, Dtls, Rtp, Rtcp, Unknown };

inline PacketClass classify(std::span<const std::uint8_t> d) {
    if (d.empty()) return PacketClass::Unknown;
    std::uint8_t b = d[0];
    if (b <= 3) return PacketClass::Stun;
    if (b >= 20 && b <= 63) return PacketClass::Dtls;
    if (b >= 128 && b <= 191) {
        if (d.size() < 2) return PacketClass::Unknown;
        // RTCP packet types 192-223 fall where an RTP marker bit and payload type 64-95 would;
        // those payload types are never negotiated.
        std::uint8_t type = d[1];
        return type >= 192 && type <= 223 ? PacketClass::Rtcp : PacketClass::Rtp;
    }
    return PacketClass::Unknown;
}

}  // namespace webrtc
