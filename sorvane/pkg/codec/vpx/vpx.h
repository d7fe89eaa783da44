// The VP8 encoder over libvpx: the builder the codec selector holds, and its settings.
#pragma once

#include <vpx/vpx_encoder.h>

#include <chrono>

#include "sorvane/pkg/codec/codec.h"
#include "sorvane/pkg/errors/errors.h"

namespace sorvane::codec::vpx {

// Encoder settings; the libvpx fields keep libvpx's own types.
struct Params : BaseParams {
    // How long libvpx may spend on one frame; 1 microsecond selects its real-time mode.
    std::chrono::nanoseconds Deadline{0};
    vpx_rc_mode RateControlEndUsage = VPX_VBR;
    unsigned RateControlUndershootPercent = 0;
    unsigned RateControlOvershootPercent = 0;
    unsigned RateControlMinQuantizer = 0;
    unsigned RateControlMaxQuantizer = 0;
    unsigned LagInFrames = 0;
    vpx_codec_er_flags_t ErrorResilient = 0;
};

class VP8Params final : public Params, public VideoEncoderBuilder {
  public:
    VP8Params() = default;
    explicit VP8Params(const Params& p) : Params(p) {}

    // An encoder over the ToI420 conversion of the reader, for frames of p.Width x p.Height.
    // A BitRate of 0 means 100000 and a KeyFrameInterval of 0 means 60.
    Result<ReadCloserPtr> BuildVideoEncoder(io::video::ReaderPtr reader,
                                            const prop::Media& p) override;
    // "video/VP8" at 90000 Hz, payload type 96.
    codec::RTPCodec RTPCodec() const override;
};

// Settings from libvpx's VP8 defaults with a deadline of 1 microsecond; fails with
// "vpx_codec_enc_config_default failed (<code>)".
Result<VP8Params> NewVP8Params();

}  // namespace sorvane::codec::vpx
