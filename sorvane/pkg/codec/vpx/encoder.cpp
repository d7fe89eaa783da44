/*
 * Drives one libvpx VP8 encoder. New fills a libvpx configuration from Params and the frame size,
 * makes an image descriptor with no planes of its own, and opens the codec context. Each Read
 * pulls one I420 frame and reopens the context if the size changed. It then reapplies the
 * configuration with any new bit rate, encodes with the frame's planes lent through
 * encode_wrapper, and joins the frame packets. Every public method takes mu_, so key-frame,
 * bit-rate and quantizer requests from other threads take effect at the next Read.
 */
#include "sorvane/pkg/codec/vpx/encoder.h"

#include <vpx/vp8cx.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "sorvane/pkg/io/video/convert.h"

namespace sorvane::codec::vpx {

namespace {

constexpr int kDefaultBitRate = 100000;
constexpr int kDefaultKeyFrameInterval = 60;
// libvpx's speed setting for real-time coding. The configuration is applied again before every
// frame, and each time libvpx drops the speed it had chosen for itself and codes the next frame
// at its slowest (13 ms instead of 2 ms for 640x480 here); a fixed speed keeps every frame fast.
// 8 costs about 1.5 dB against the slowest setting (bench/codec).
constexpr int kCpuUsed = 8;

// Formats libvpx failures as "<call> failed (<code>)".
Error failed(const char* call, int code) {
    return Error(std::string(call) + " failed (" + std::to_string(code) + ")");
}

Result<vpx_codec_enc_cfg_t> defaultConfig() {
    vpx_codec_enc_cfg_t cfg{};
    if (const auto err = vpx_codec_enc_config_default(ifaceVP8(), &cfg, 0); err != VPX_CODEC_OK) {
        return failed("vpx_codec_enc_config_default", err);
    }
    return cfg;
}

// Returns an owning context; on failure the context is marked uninitialised so its deleter only
// frees the memory.
Result<CodecContext> initContext(const vpx_codec_enc_cfg_t& cfg) {
    CodecContext ctx = newCtx();
    const auto err =
        vpx_codec_enc_init_ver(ctx.get(), ifaceVP8(), &cfg, 0, VPX_ENCODER_ABI_VERSION);
    if (err != VPX_CODEC_OK) {
        ctx->iface = nullptr;  // nothing to destroy
        return failed("vpx_codec_enc_init", err);
    }
    // A refusal only costs speed; the encoder works either way.
    (void)vpx_codec_control(ctx.get(), VP8E_SET_CPUUSED, kCpuUsed);
    return ctx;
}

// Truncates toward zero.
std::int64_t micros(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

io::ReadResult<std::vector<std::uint8_t>> fail(Status err) {
    return {{}, io::noopRelease, std::move(err)};
}

}  // namespace

Result<std::shared_ptr<Encoder>> Encoder::New(io::video::ReaderPtr reader, const prop::Media& p,
                                              const Params& in, Clock clock) {
    // A copy, so filling in defaults leaves the caller's settings untouched.
    Params params = in;
    if (params.BitRate == 0) params.BitRate = kDefaultBitRate;
    if (params.KeyFrameInterval == 0) params.KeyFrameInterval = kDefaultKeyFrameInterval;

    auto cfg = defaultConfig();
    if (!cfg) return cfg.error();
    cfg->g_w = unsigned(p.Width);
    cfg->g_h = unsigned(p.Height);
    // Presentation times and durations are counted in microseconds; the time base says so, or
    // rate control would misjudge every frame's duration.
    cfg->g_timebase = {1, 1000000};
    cfg->g_pass = VPX_RC_ONE_PASS;
    cfg->g_lag_in_frames = params.LagInFrames;
    cfg->g_error_resilient = params.ErrorResilient;
    cfg->rc_end_usage = params.RateControlEndUsage;
    // libvpx counts the target in kilobits per second: the default 100000 becomes 100.
    cfg->rc_target_bitrate = unsigned(params.BitRate / 1000);
    cfg->rc_min_quantizer = params.RateControlMinQuantizer;
    cfg->rc_max_quantizer = params.RateControlMaxQuantizer;
    cfg->rc_undershoot_pct = params.RateControlUndershootPercent;
    cfg->rc_overshoot_pct = params.RateControlOvershootPercent;
    cfg->rc_resize_allowed = 0;
    cfg->kf_max_dist = unsigned(params.KeyFrameInterval);

    // Only the descriptor is kept; its planes are pointed at each frame during its encode.
    vpx_image_t raw{};
    // Allocating once lets libvpx fill in the I420 layout fields for this size; the copy keeps
    // them, and the freed buffer's pointers are cleared below.
    vpx_image_t* tmp =
        vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, unsigned(p.Width), unsigned(p.Height), 1);
    if (tmp == nullptr) return Error("vpx_img_alloc failed");
    raw = *tmp;
    vpx_img_free(tmp);
    raw.img_data = nullptr;
    raw.img_data_owner = 0;
    raw.self_allocd = 0;
    for (auto& plane : raw.planes) plane = nullptr;

    auto ctx = initContext(*cfg);
    if (!ctx) return ctx.error();
    // The reader is wrapped in ToI420, the layout the descriptor was made for.
    return std::shared_ptr<Encoder>(new Encoder(io::video::ToI420(std::move(reader)), *cfg,
                                                std::move(*ctx), raw, params, std::move(clock)));
}

Encoder::Encoder(io::video::ReaderPtr reader, vpx_codec_enc_cfg_t cfg, CodecContext codec,
                 vpx_image_t raw, const Params& params, Clock clock)
    : codec_(std::move(codec)),
      raw_(raw),
      cfg_(cfg),
      r_(std::move(reader)),
      clock_(std::move(clock)),
      tStart_(clock_()),
      tLastFrame_(tStart_),
      deadline_(std::max<unsigned long>(
          1, unsigned(
                 std::chrono::duration_cast<std::chrono::microseconds>(params.Deadline).count()))),
      targetBitrate_(params.BitRate) {
    // frame_ is reused on every Read; the reservation spares early regrowth.
    frame_.reserve(1024);
}

io::ReadResult<std::vector<std::uint8_t>> Encoder::Read() {
    std::lock_guard lock(mu_);
    // After Close there is no context, so no frame is read.
    if (closed_) return fail(Eof());

    io::video::ReadResult in = r_->Read();
    if (!in.err.ok()) return fail(in.err);
    // Releases the frame on every return path below, errors included.
    struct ReleaseOnReturn {
        const io::video::ReadResult& r;
        ~ReleaseOnReturn() { r.Release(); }
    } release{in};

    const auto* img = dynamic_cast<const image::YCbCr*>(in.data.get());
    if (img == nullptr || img->SubsampleRatio != image::YCbCrSubsampleRatio::Ratio420) {
        return fail(Error("vpx: frame is not 4:2:0 YCbCr"));
    }
    // Strides come from each frame, since the descriptor owns no planes.
    raw_.stride[VPX_PLANE_Y] = img->YStride;
    raw_.stride[VPX_PLANE_U] = img->CStride;
    raw_.stride[VPX_PLANE_V] = img->CStride;

    const auto now = clock_();
    const auto w = unsigned(img->Rect.Dx()), h = unsigned(img->Rect.Dy());
    // A size change opens a new context; replacing codec_ lets its deleter destroy the old one,
    // and raw_'s sizes follow.
    if (w != cfg_.g_w || h != cfg_.g_h) {
        vpx_codec_enc_cfg_t resized = cfg_;
        resized.g_w = w;
        resized.g_h = h;
        auto ctx = initContext(resized);
        if (!ctx) return fail(ctx.error());  // the old context stays in use
        cfg_ = resized;
        codec_ = std::move(*ctx);
        raw_.w = raw_.d_w = raw_.r_w = w;
        raw_.h = raw_.d_h = raw_.r_h = h;
    }
    // Applied before every frame, so changes made by DynamicQPControl since the last Read reach
    // libvpx here.
    if (const auto err = vpx_codec_enc_config_set(codec_.get(), &cfg_); err != VPX_CODEC_OK) {
        return fail(failed("vpx_codec_enc_config_set", err));
    }
    const unsigned kbps = unsigned(targetBitrate_ / 1000);
    // A target under 1000 bits per second gives 0 kbps and is ignored; e.g. SetBitRate(250000)
    // gives 250, which replaces 100.
    if (kbps != cfg_.rc_target_bitrate && kbps != 0) {
        cfg_.rc_target_bitrate = kbps;
        if (const auto err = vpx_codec_enc_config_set(codec_.get(), &cfg_); err != VPX_CODEC_OK) {
            return fail(failed("vpx_codec_enc_config_set", err));
        }
    }
    const vpx_enc_frame_flags_t flags = requireKeyFrame_ ? VPX_EFLAG_FORCE_KF : 0;
    // pts counts microseconds from construction; the first frame's duration runs from tStart_,
    // e.g. a frame 33 ms in has pts 33000 and duration 33000.
    const std::int64_t pts = micros(now - tStart_);
    const auto duration =
        static_cast<unsigned long>(std::max<std::int64_t>(1, micros(now - tLastFrame_)));
    // libvpx only reads the planes; the shared frame is never written.
    auto* y = const_cast<std::uint8_t*>(img->Y.data());
    auto* u = const_cast<std::uint8_t*>(img->Cb.data());
    auto* v = const_cast<std::uint8_t*>(img->Cr.data());
    if (const auto err =
            encode_wrapper(codec_.get(), &raw_, pts, duration, flags, deadline_, y, u, v);
        err != VPX_CODEC_OK) {
        return fail(failed("vpx_codec_encode", err));
    }
    // Cleared only after a successful encode, so a failed encode leaves the key-frame request
    // standing for the next frame.
    requireKeyFrame_ = false;
    ++frameIndex_;
    tLastFrame_ = now;
    frame_.clear();

    vpx_codec_iter_t iter = nullptr;
    // Frame packets are concatenated; isKeyFrame_ follows the last one, and a frame libvpx drops
    // yields an empty unit and leaves isKeyFrame_ as it was.
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(codec_.get(), &iter)) {
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        isKeyFrame_ = (pktFrameFlags(pkt) & VPX_FRAME_IS_KEY) != 0;
        frame_.insert(frame_.end(), pktBuf(pkt), pktBuf(pkt) + pktSz(pkt));
    }
    return {frame_, io::noopRelease, {}};
}

Status Encoder::ForceKeyFrame() {
    std::lock_guard lock(mu_);
    requireKeyFrame_ = true;
    return {};
}

Status Encoder::SetBitRate(int bitsPerSecond) {
    std::lock_guard lock(mu_);
    targetBitrate_ = bitsPerSecond;
    return {};
}

Status Encoder::DynamicQPControl(int current, int target) {
    std::lock_guard lock(mu_);
    // No change within 15 % of current: current 1000 with target 900 differs by 100 and is kept,
    // while target 800 differs by 200 and raises the quantizer.
    if (std::abs(double(current) - double(target)) <= 0.15 * double(current)) return {};
    if (target < current) {
        // Range kept within 20..63, and min equals max so the quantizer becomes fixed.
        cfg_.rc_max_quantizer = std::min(cfg_.rc_max_quantizer + 1, 63u);
    } else {
        cfg_.rc_max_quantizer = std::max(cfg_.rc_max_quantizer - 1, 20u);
    }
    cfg_.rc_min_quantizer = cfg_.rc_max_quantizer;
    return {};
}

EncoderControllerPtr Encoder::Controller() {
    return shared_from_this();
}

Status Encoder::Close() {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    // Marked closed even if destruction fails, so later calls return at once.
    closed_ = true;
    const bool destroyed = vpx_codec_destroy(codec_.get()) == VPX_CODEC_OK;
    // Clearing iface stops the deleter from destroying a second time.
    codec_->iface = nullptr;  // destroyed (or beyond saving) either way
    codec_.reset();
    if (!destroyed) return Error("vpx_codec_destroy failed");
    return {};
}

// A snapshot of the configuration under the lock, including any quantizer change not yet applied.
vpx_codec_enc_cfg_t Encoder::Config() const {
    std::lock_guard lock(mu_);
    return cfg_;
}

bool Encoder::LastWasKeyFrame() const {
    std::lock_guard lock(mu_);
    return isKeyFrame_;
}

Result<ReadCloserPtr> VP8Params::BuildVideoEncoder(io::video::ReaderPtr reader,
                                                   const prop::Media& p) {
    auto encoder =
        Encoder::New(std::move(reader), p, *this, [] { return std::chrono::steady_clock::now(); });
    if (!encoder) return encoder.error();
    return ReadCloserPtr(std::move(*encoder));
}

codec::RTPCodec VP8Params::RTPCodec() const {
    return NewRTPVP8Codec(90000);
}

// Copies libvpx's VP8 defaults into Params so New reproduces them; BitRate and KeyFrameInterval
// stay 0 and New's defaults apply.
Result<VP8Params> NewVP8Params() {
    auto cfg = defaultConfig();
    if (!cfg) return cfg.error();
    Params p;
    p.Deadline = std::chrono::microseconds(1);
    p.RateControlEndUsage = cfg->rc_end_usage;
    p.RateControlUndershootPercent = cfg->rc_undershoot_pct;
    p.RateControlOvershootPercent = cfg->rc_overshoot_pct;
    p.RateControlMinQuantizer = cfg->rc_min_quantizer;
    p.RateControlMaxQuantizer = cfg->rc_max_quantizer;
    p.LagInFrames = cfg->g_lag_in_frames;
    p.ErrorResilient = cfg->g_error_resilient;
    return VP8Params(p);
}

}  // namespace sorvane::codec::vpx
