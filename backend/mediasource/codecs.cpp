/*
 * Builds the codec selector for capture with one VP8 video encoder, whose bit rate comes from the
 * configuration, and one Opus audio encoder set to 20 ms latency. If the VP8 parameters cannot be
 * created, that error is returned wrapped; otherwise the selector's own result is returned.
 */
#include "backend/mediasource/mediasource.h"
#include "sorvane/pkg/codec/opus/opus.h"
#include "sorvane/pkg/codec/vpx/vpx.h"

namespace trevanik::mediasource {

Result<sorvane::CodecSelectorPtr> createCodecSelector(const config::MediaSourceConfig& cfg) {
    auto vp8 = sorvane::codec::vpx::NewVP8Params();
    if (!vp8) {
        return Error::wrap("failed to create VP8 parameters", Error(vp8.error().text()));
    }
    auto video = std::make_shared<sorvane::codec::vpx::VP8Params>(std::move(vp8).value());
    video->BitRate = cfg.VideoBitrate;
    auto audio = std::make_shared<sorvane::codec::opus::Params>();
    audio->Latency = sorvane::codec::opus::Latency20ms;
    return sorvane::NewCodecSelector(
        {sorvane::WithVideoEncoders({video}), sorvane::WithAudioEncoders({audio})});
}

}  // namespace trevanik::mediasource
