// Compound RTCP packets (RFC 3550 with the feedback messages of RFC 4585 and RFC 5104): parsing,
// enough to find key-frame requests, and the two requests themselves.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sorvane/pkg/errors/errors.h"

namespace sorvane::rtcp {

enum PacketType : std::uint8_t {
    TypeSenderReport = 200,
    TypeReceiverReport = 201,
    TypeSourceDescription = 202,
    TypeGoodbye = 203,
    TypeApplicationDefined = 204,
    TypeTransportSpecificFeedback = 205,
    TypePayloadSpecificFeedback = 206,
};

// One packet of a compound packet.
struct Packet {
    std::uint8_t Type = 0;
    std::uint8_t Count = 0;          // report count, or the feedback message type (FMT)
    std::vector<std::uint8_t> Body;  // after the 4-byte header, without padding

    bool IsPictureLossIndication() const {
        return Type == TypePayloadSpecificFeedback && Count == 1;
    }
    bool IsFullIntraRequest() const { return Type == TypePayloadSpecificFeedback && Count == 4; }
};

// Splits and checks a compound packet. Every packet must be complete, of version 2, with valid
// padding and the minimum length of its type; otherwise the whole datagram is refused.
Result<std::vector<Packet>> Unmarshal(std::span<const std::uint8_t> data);

std::vector<std::uint8_t> MarshalPictureLossIndication(std::uint32_t senderSSRC,
                                                       std::uint32_t mediaSSRC);
std::vector<std::uint8_t> MarshalFullIntraRequest(std::uint32_t senderSSRC, std::uint32_t mediaSSRC,
                                                  std::uint8_t sequenceNumber);
// A receiver report with no report blocks.
std::vector<std::uint8_t> MarshalReceiverReport(std::uint32_t senderSSRC);

}  // namespace sorvane::rtcp
