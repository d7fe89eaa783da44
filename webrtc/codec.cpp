/*
 * Lists the default codecs and takes the codec name out of a MIME type.
 */
#include "webrtc/codec.h"

namespace webrtc {

std::vector<Codec> defaultCodecs() {
    return {
        {MediaKind::Video,
         {"video/VP8", 90000, 0, "", {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}}, 96}},
        {MediaKind::Audio, {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}, 111}},
    };
}

std::string codecName(const RTPCodecParameters& codec) {
    auto slash = codec.MimeType.find('/');
    // A MIME type without a slash is returned whole.
    return slash == std::string::npos ? codec.MimeType : codec.MimeType.substr(slash + 1);
}

}  // namespace webrtc
