// The codecs a peer connection can negotiate. The parameters a negotiation yields are the capture
// layer's, since tracks bind with them.
#pragma once

#include <string>
#include <vector>

#include "sorvane/local_track.h"
#include "sorvane/pkg/codec/codec.h"

namespace webrtc {

using MediaKind = sorvane::RTPCodecType;
using RTCPFeedback = sorvane::codec::RTCPFeedback;
using RTPCodecParameters = sorvane::codec::RTPCodecParameters;

struct Codec {
    MediaKind kind;
    RTPCodecParameters parameters;  // payloadType is the preferred number when we offer
};

// VP8 and Opus: what the capture tracks encode. Order is preference.
std::vector<Codec> defaultCodecs();

// "VP8" of "video/VP8".
std::string codecName(const RTPCodecParameters& codec);

}  // namespace webrtc
