// SRTP keys as the DTLS handshake exports them.
#pragma once

#include <array>
#include <cstdint>

namespace webrtc {

// Master key and salt of one direction, in the layout libsrtp takes (key then salt).
using SrtpKeyMaterial = std::array<std::uint8_t, 30>;

struct SrtpKeys {
    SrtpKeyMaterial local;   // protects what we send
    SrtpKeyMaterial remote;  // unprotects what the peer sends
};

}  // namespace webrtc
