/*
 * Builds the answer plan for a remote SDP offer, with one plan entry per offered section. An audio
 * or video section is accepted only if its port is not zero, its mid is in the BUNDLE group, it
 * uses secure RTP and it shares a codec with us. An accepted section whose direction lets it send
 * to us gets the first unused local sender of its kind. The first accepted section supplies the
 * transport: ICE credentials, fingerprint, candidates and the DTLS role. Checks on the offer as a
 * whole run after the loop, so any failure discards the plan.
 */
#include "webrtc/negotiation.h"

#include <algorithm>

namespace webrtc {

using trevanik::Error;

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    // The four-iterator form also compares lengths, so "vp8" matches "VP8" but not "VP8X".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<MediaKind> kindOf(const std::string& kind) {
    if (kind == "audio") return MediaKind::Audio;
    if (kind == "video") return MediaKind::Video;
    return std::nullopt;
}

bool isSecureRtp(const std::string& protocol) {
    // Matches RTP/SAVP and RTP/SAVPF anywhere in the string, so the UDP/TLS-prefixed forms pass
    // too.
    return protocol.find("RTP/SAVP") != std::string::npos;
}

std::vector<RTPCodecParameters> commonCodecs(const sdp::MediaSection& section, MediaKind kind,
                                             const std::vector<Codec>& codecs) {
    std::vector<RTPCodecParameters> out;
    // Our codec list sets the output order, and for each of our codecs only the first matching
    // offered codec is taken.
    for (const auto& ours : codecs) {
        if (ours.kind != kind) continue;
        const auto& p = ours.parameters;
        for (const auto& offered : section.codecs) {
            // An audio codec offered without a channel count is treated as one channel. Video
            // keeps the value it was given.
            std::uint16_t channels = offered.channels == 0 && kind == MediaKind::Audio
                                         ? std::uint16_t{1}
                                         : offered.channels;
            if (!equalsIgnoringCase(offered.name, codecName(p)) ||
                offered.clockRate != p.ClockRate || channels != p.Channels) {
                continue;
            }
            // Keeps our parameters but answers with the offerer's payload type and only the
            // feedback types both sides list.
            RTPCodecParameters negotiated = p;
            negotiated.PayloadType = offered.payloadType;
            negotiated.RTCPFeedback.clear();
            for (const auto& fb : p.RTCPFeedback) {
                if (std::find(offered.feedback.begin(), offered.feedback.end(), fb) !=
                    offered.feedback.end()) {
                    negotiated.RTCPFeedback.push_back(fb);
                }
            }
            out.push_back(std::move(negotiated));
            break;
        }
    }
    return out;
}

bool receives(sdp::Direction d) {
    // Seen from the offer: a section that receives is one we may send on.
    return d == sdp::Direction::SendRecv || d == sdp::Direction::RecvOnly;
}

}  // namespace

trevanik::Result<Plan> negotiate(const sdp::SessionDescription& offer,
                                 const std::vector<MediaKind>& senders,
                                 const std::vector<Codec>& codecs) {
    Plan plan;
    plan.sections.resize(offer.media.size());
    std::vector<bool> senderUsed(senders.size(), false);
    const sdp::MediaSection* transport = nullptr;
    bool anyMedia = false;
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const auto& section = offer.media[i];
        auto kind = kindOf(section.kind);
        if (!kind) continue;
        anyMedia = true;
        bool bundled = !section.mid.empty() && std::find(offer.bundle.begin(), offer.bundle.end(),
                                                         section.mid) != offer.bundle.end();
        // A skipped section keeps accepted false in the plan.
        if (section.port == 0 || !bundled || !isSecureRtp(section.protocol)) continue;
        auto common = commonCodecs(section, *kind, codecs);
        if (common.empty()) continue;
        auto& planned = plan.sections[i];
        planned.accepted = true;
        planned.codecs = std::move(common);
        if (receives(section.direction)) {
            for (std::size_t s = 0; s < senders.size(); ++s) {
                // Each sender is used at most once. With senders {Audio, Video, Audio} and two
                // receiving audio sections, the first gets 0 and the second gets 2.
                if (!senderUsed[s] && senders[s] == *kind) {
                    senderUsed[s] = true;
                    planned.sender = s;
                    break;
                }
            }
        }
        // Later accepted sections are bundled onto this one's transport, so their own ICE and DTLS
        // attributes are not read.
        if (!transport) transport = &section;
    }
    if (!anyMedia) return Error("the offer has no audio or video section");
    if (offer.bundle.empty()) return Error("the offer has no BUNDLE group");
    if (!transport)
        return Error("the offer has no bundled audio or video section with a codec we send");
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        // rtcp-mux is required on every accepted section, not only the transport section.
        if (plan.sections[i].accepted && !offer.media[i].rtcpMux) {
            return Error("the offer does not multiplex RTP and RTCP (a=rtcp-mux)");
        }
    }
    if (transport->iceUfrag.empty() || transport->icePwd.empty()) {
        return Error("the offer has no ICE credentials");
    }
    if (!transport->fingerprint) return Error("the offer has no DTLS fingerprint");
    const std::string& setup = transport->setup;
    // An offerer that takes the client role ("active") makes us the server. "passive", "actpass"
    // or no attribute make us the client.
    if (setup == "active") {
        plan.dtlsClient = false;
    } else if (setup == "passive" || setup == "actpass" || setup.empty()) {
        plan.dtlsClient = true;
    } else {
        return Error("the offer's DTLS role \"" + setup + "\" is not valid");
    }
    plan.remoteUfrag = transport->iceUfrag;
    plan.remotePwd = transport->icePwd;
    plan.remoteFingerprint = *transport->fingerprint;
    plan.remoteCandidates = transport->candidates;
    return plan;
}

}  // namespace webrtc
