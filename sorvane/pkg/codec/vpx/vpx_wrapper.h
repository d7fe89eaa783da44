// A thin layer over the libvpx calls the encoder makes: an owned codec context, and an encode
// call that points the image descriptor at three planes only for the call.
#pragma once

#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <memory>

namespace sorvane::codec::vpx {

vpx_codec_iface_t* ifaceVP8();

// An uninitialised codec context on the heap; destroyed (vpx_codec_destroy) with its owner when
// it was initialised.
struct ContextDeleter {
    void operator()(vpx_codec_ctx_t* ctx) const;
};
using CodecContext = std::unique_ptr<vpx_codec_ctx_t, ContextDeleter>;
CodecContext newCtx();

// Points `img`'s planes at y, u and v, encodes, and clears the plane pointers again.
vpx_codec_err_t encode_wrapper(vpx_codec_ctx_t* codec, vpx_image_t* img, vpx_codec_pts_t pts,
                               unsigned long duration, vpx_enc_frame_flags_t flags,
                               unsigned long deadline, std::uint8_t* y, std::uint8_t* u,
                               std::uint8_t* v);

const std::uint8_t* pktBuf(const vpx_codec_cx_pkt_t* pkt);
std::size_t pktSz(const vpx_codec_cx_pkt_t* pkt);
vpx_codec_frame_flags_t pktFrameFlags(const vpx_codec_cx_pkt_t* pkt);

}  // namespace sorvane::codec::vpx
