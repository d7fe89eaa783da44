// RTP packets (RFC 3550): the fixed header, marshalling and parsing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sorvane/pkg/errors/errors.h"

namespace sorvane::rtp {

struct Header {
    std::uint8_t Version = 2;
    bool Padding = false;
    bool Extension = false;
    bool Marker = false;
    std::uint8_t PayloadType = 0;
    std::uint16_t SequenceNumber = 0;
    std::uint32_t Timestamp = 0;
    std::uint32_t SSRC = 0;
    std::vector<std::uint32_t> CSRC;

    // The header's bytes (12 + 4 per contributing source; header extensions are not written).
    std::vector<std::uint8_t> Marshal() const;
    std::size_t MarshalSize() const { return 12 + 4 * CSRC.size(); }
};

struct Packet {
    Header header;
    std::vector<std::uint8_t> Payload;

    std::vector<std::uint8_t> Marshal() const;
    // Parses one packet: the header (skipping any header extension) and the payload without
    // padding. Errors: "rtp packet too short", "unsupported rtp version", "invalid rtp padding".
    static Result<Packet> Unmarshal(std::span<const std::uint8_t> data);
};

}  // namespace sorvane::rtp
