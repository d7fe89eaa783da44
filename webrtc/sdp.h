// Session descriptions: reading a peer's offer and writing our answer (RFC 8866 text, with the
// attributes of RFC 8829: BUNDLE, rtcp-mux, ICE credentials, DTLS fingerprint and role).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "webrtc/codec.h"

namespace webrtc::sdp {

using trevanik::Result;

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };

struct Fingerprint {
    std::string algorithm;  // lower case: "sha-256"
    std::vector<std::uint8_t> digest;
};

struct OfferedCodec {
    std::uint8_t payloadType = 0;
    std::string name;  // as written: "VP8", "opus"
    std::uint32_t clockRate = 0;
    std::uint16_t channels = 0;
    std::string fmtp;
    std::vector<RTCPFeedback> feedback;
};

// One m= section with the session-level ICE, DTLS and direction values it inherits applied.
struct MediaSection {
    std::string kind;  // "audio", "video", "application", ...
    int port = 0;
    std::string protocol;
    std::vector<std::string> formats;
    std::string mid;
    Direction direction = Direction::SendRecv;
    std::vector<OfferedCodec> codecs;
    bool rtcpMux = false;
    std::string iceUfrag;
    std::string icePwd;
    std::optional<Fingerprint> fingerprint;
    std::string setup;                    // "actpass", "active", "passive" or empty
    std::vector<std::string> candidates;  // values of a=candidate lines, "candidate:" included
};

struct SessionDescription {
    std::vector<std::string> bundle;  // mids of the first BUNDLE group, empty when none
    std::vector<MediaSection> media;
};

// The most one description may hold. A browser's offer stays far below them; past them the work
// of answering grows faster than the text (libnice pairs and checks every candidate, every codec
// takes every wildcard feedback line), so a peer could stall the stack with one request.
inline constexpr std::size_t kMaxMediaSections = 16;
inline constexpr std::size_t kMaxCandidates = 256;          // in all sections together
inline constexpr std::size_t kMaxCodecsPerSection = 128;    // one per payload type
inline constexpr std::size_t kMaxFeedbackPerSection = 256;  // a=rtcp-fb lines

// Reads the text of a description. Fails on text that is not SDP or holds more than the limits
// above; says nothing yet about whether the description is one we can answer.
Result<SessionDescription> parse(std::string_view text);

// "sha-256 AB:CD:..." as written in a=fingerprint.
std::string formatFingerprint(const Fingerprint& fingerprint);

struct AnswerSender {
    std::uint32_t ssrc = 0;
    std::string cname;
    std::string streamId;
    std::string trackId;
};

struct AnswerMedia {
    const MediaSection* offered = nullptr;      // the section answered, same position
    bool accepted = false;                      // false: port 0, left out of the bundle
    Direction direction = Direction::Inactive;  // of accepted sections
    std::vector<RTPCodecParameters> codecs;     // of accepted sections, in our order
    std::optional<AnswerSender> sender;
};

struct Answer {
    std::uint64_t sessionId = 0;
    std::string iceUfrag;
    std::string icePwd;
    Fingerprint fingerprint;
    std::string setup;  // "active" or "passive"
    std::vector<AnswerMedia> media;
    std::vector<std::string>
        candidates;  // "candidate:..." values, written in every accepted section
    bool endOfCandidates = false;
    std::string defaultAddress = "0.0.0.0";  // of the c= line and the m= port
    int defaultPort = 9;
};

std::string write(const Answer& answer);

}  // namespace webrtc::sdp
