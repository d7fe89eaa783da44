/*
 * Thin helpers over libvpx: the VP8 interface, an owning codec context whose deleter destroys only
 * an initialised context, an encode call that lends frame planes to the image descriptor for one
 * call, and accessors for frame packets.
 */
#include "sorvane/pkg/codec/vpx/vpx_wrapper.h"

#include <vpx/vp8cx.h>

namespace sorvane::codec::vpx {

vpx_codec_iface_t* ifaceVP8() {
    return vpx_codec_vp8_cx();
}

void ContextDeleter::operator()(vpx_codec_ctx_t* ctx) const {
    // A null iface marks a context that was never initialised or was already destroyed.
    if (ctx->iface != nullptr) vpx_codec_destroy(ctx);
    delete ctx;
}

CodecContext newCtx() {
    // Zero-initialised, so iface stays null until vpx_codec_enc_init succeeds.
    return CodecContext(new vpx_codec_ctx_t{});
}

vpx_codec_err_t encode_wrapper(vpx_codec_ctx_t* codec, vpx_image_t* img, vpx_codec_pts_t pts,
                               unsigned long duration, vpx_enc_frame_flags_t flags,
                               unsigned long deadline, std::uint8_t* y, std::uint8_t* u,
                               std::uint8_t* v) {
    img->planes[VPX_PLANE_Y] = y;
    img->planes[VPX_PLANE_U] = u;
    img->planes[VPX_PLANE_V] = v;
    const vpx_codec_err_t err = vpx_codec_encode(codec, img, pts, duration, flags, deadline);
    // Clearing the planes afterwards leaves the descriptor pointing at no frame, whatever
    // vpx_codec_encode returned.
    img->planes[VPX_PLANE_Y] = nullptr;
    img->planes[VPX_PLANE_U] = nullptr;
    img->planes[VPX_PLANE_V] = nullptr;
    return err;
}

// These read the frame member of the packet, meaningful only for VPX_CODEC_CX_FRAME_PKT packets,
// which Read checks first.
const std::uint8_t* pktBuf(const vpx_codec_cx_pkt_t* pkt) {
    return static_cast<const std::uint8_t*>(pkt->data.frame.buf);
}
std::size_t pktSz(const vpx_codec_cx_pkt_t* pkt) {
    return pkt->data.frame.sz;
}
vpx_codec_frame_flags_t pktFrameFlags(const vpx_codec_cx_pkt_t* pkt) {
    return pkt->data.frame.flags;
}

}  // namespace sorvane::codec::vpx
