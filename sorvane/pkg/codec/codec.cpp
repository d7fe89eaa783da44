/*
 * Builds the RTP descriptions for VP8 and Opus, each pairing fixed SDP parameters with a payloader
 * made on that call; the caller supplies the clock rate and, for Opus, the frame latency.
 */
#include "sorvane/pkg/codec/codec.h"

namespace sorvane::codec {

RTPCodec NewRTPVP8Codec(std::uint32_t clockRate) {
    RTPCodec c;
    c.Parameters.MimeType = "video/VP8";
    c.Parameters.ClockRate = clockRate;
    c.Parameters.RTCPFeedback = {{"nack", "pli"}, {"ccm", "fir"}};
    c.Parameters.PayloadType = 96;
    // A fresh payloader on each call, so no two descriptions share one.
    c.Payloader = std::make_shared<rtp::VP8Payloader>();
    return c;
}

RTPCodec NewRTPOpusCodec(std::uint32_t clockRate, std::chrono::nanoseconds latency) {
    RTPCodec c;
    c.Parameters.MimeType = "audio/opus";
    c.Parameters.ClockRate = clockRate;
    c.Parameters.Channels = 2;
    c.Parameters.SDPFmtpLine = "minptime=10;useinbandfec=1";
    c.Parameters.PayloadType = 111;
    c.Payloader = std::make_shared<rtp::OpusPayloader>();
    c.Latency = latency;
    return c;
}

}  // namespace sorvane::codec
