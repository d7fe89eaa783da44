// What we answer to an offer: which sections carry which sender with which codecs, and the
// transport parameters of the one bundled transport.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "webrtc/codec.h"
#include "webrtc/sdp.h"

namespace webrtc {

struct PlannedSection {
    bool accepted = false;
    std::vector<RTPCodecParameters> codecs;  // in our order, with the offer's payload types
    std::optional<std::size_t> sender;       // index into the senders given to negotiate()
};

struct Plan {
    std::vector<PlannedSection> sections;  // one per offered section, same order
    std::string remoteUfrag;
    std::string remotePwd;
    sdp::Fingerprint remoteFingerprint;
    bool dtlsClient = true;  // we start the handshake unless the offer insists on doing so
    std::vector<std::string> remoteCandidates;
};

// Matches the senders (in the order they were added) to the offer's audio and video sections and
// picks the common codecs. Fails when the offer is not one we can answer.
trevanik::Result<Plan> negotiate(const sdp::SessionDescription& offer,
                                 const std::vector<MediaKind>& senders,
                                 const std::vector<Codec>& codecs);

}  // namespace webrtc
