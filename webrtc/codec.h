// The codecs a peer connection can negotiate and the parameters a negotiation yields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace webrtc {

enum class MediaKind { Audio, Video };

struct RTCPFeedback {
    std::string type;       // "nack", "ccm", "goog-remb", ...
    std::string parameter;  // "", "pli", "fir", ...
    bool operator==(const RTCPFeedback&) const = default;
};

struct RTPCodecParameters {
    std::string mimeType;  // "video/VP8", "audio/opus"
    std::uint32_t clockRate = 0;
    std::uint16_t channels = 0;
    std::string sdpFmtpLine;
    std::vector<RTCPFeedback> rtcpFeedback;
    std::uint8_t payloadType = 0;
    bool operator==(const RTPCodecParameters&) const = default;
};

struct Codec {
    MediaKind kind;
    RTPCodecParameters parameters;  // payloadType is the preferred number when we offer
};

// VP8 and Opus: what the capture tracks encode. Order is preference.
std::vector<Codec> defaultCodecs();

// "VP8" of "video/VP8".
std::string codecName(const RTPCodecParameters& codec);

}  // namespace webrtc
