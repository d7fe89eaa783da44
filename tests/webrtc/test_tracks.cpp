/*
 * Feeds test media to every binding of a local track whose offered codecs include VP8 (for video)
 * or Opus (for audio). Bind starts a writer thread per binding that encodes a generated frame,
 * writes it as RTP to that binding's writer and sleeps until the next frame is due. Video bindings
 * also get an RTCP reader thread that sets the binding's key-frame flag on PLI or FIR. The writer
 * polls that flag before each encode. Unbind and the destructor set the binding's stop flag and
 * join its writer. RTCP readers are joined only by the destructor, after their Read fails.
 */
#include "tests/webrtc/test_tracks.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include <opus/opus.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "sorvane/pkg/rtcp/rtcp.h"
#include "webrtc/random.h"

namespace webrtc::testing {

// Held by shared_ptr in both the map and the thread lambdas, so a thread's Binding outlives its
// removal from bindings_; stop and forceKeyFrame are atomic because other threads set them.
struct TestTrack::Binding {
    std::shared_ptr<sorvane::TrackLocalWriter> writer;
    std::shared_ptr<sorvane::RTCPReader> rtcp;
    std::uint32_t ssrc = 0;
    RTPCodecParameters codec;
    std::atomic<bool> stop{false};
    std::atomic<bool> forceKeyFrame{false};
    std::thread thread;
};

TestTrack::TestTrack(MediaKind kind, TestTrackOptions options)
    : kind_(kind), options_(options), id_(randomHex(8)) {}

TestTrack::~TestTrack() {
    std::map<std::string, std::shared_ptr<Binding>> left;
    {
        std::lock_guard lock(mu_);
        // Swapping under mu_ and joining after the lock is released keeps the lock held only for
        // the swap.
        left.swap(bindings_);
    }
    for (auto& [id, b] : left) {
        b->stop = true;
        b->thread.join();
    }
    // Each ends when its sender does; the connections are closed before their tracks go.
    for (auto& t : rtcpReaders_) t.join();
}

std::string TestTrack::StreamID() const {
    // Each call yields a new random id, so a caller needing a stable one must keep the first.
    return "stream-" + randomHex(4);
}

int TestTrack::bindings() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(bindings_.size());
}

sorvane::Result<RTPCodecParameters> TestTrack::Bind(const sorvane::TrackLocalContext& context,
                                                    std::stop_token) {
    const char* wanted = kind_ == MediaKind::Video ? "video/vp8" : "audio/opus";
    for (const auto& codec : context.CodecParameters()) {
        std::string mime = codec.MimeType;
        // Lowercasing first lets "video/VP8" match; the first matching codec in the context's
        // order wins.
        for (auto& c : mime) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (mime != wanted) continue;
        auto b = std::make_shared<Binding>();
        b->writer = context.WriteStream();
        b->rtcp = context.RTCPReader();
        b->ssrc = context.SSRC();
        b->codec = codec;
        // With no matching codec nothing is stored or started and an error is returned.
        std::lock_guard lock(mu_);
        bindings_[context.ID()] = b;
        if (kind_ == MediaKind::Video) {
            b->thread = std::thread([this, b] { writeVideo(*b); });
            // This thread is not stopped by Unbind; it ends only when its reader's Read fails.
            rtcpReaders_.emplace_back([this, b] { readRtcp(*b); });
        } else {
            b->thread = std::thread([this, b] { writeAudio(*b); });
        }
        return codec;
    }
    return sorvane::Error("no codec to encode");
}

sorvane::Status TestTrack::Unbind(const sorvane::TrackLocalContext& context) {
    std::shared_ptr<Binding> b;
    {
        std::lock_guard lock(mu_);
        auto it = bindings_.find(context.ID());
        // An unknown or already unbound ID succeeds without doing anything.
        if (it == bindings_.end()) return {};
        b = std::move(it->second);
        bindings_.erase(it);
    }
    b->stop = true;
    // The writer checks stop once per frame, so this waits up to one period plus an encode.
    b->thread.join();
    return {};
}

namespace {

struct VpxEncoder {
    vpx_codec_ctx_t codec{};
    vpx_image_t image{};
    bool ok = false;

    VpxEncoder(int w, int h, int fps) {
        vpx_codec_enc_cfg_t cfg;
        if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return;
        cfg.g_w = static_cast<unsigned>(w);
        cfg.g_h = static_cast<unsigned>(h);
        cfg.g_timebase = {1, fps};
        cfg.rc_target_bitrate = 500;
        // With no lag, each encode call yields its packets at once, which the loop below drains.
        cfg.g_lag_in_frames = 0;
        cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
        cfg.kf_mode = VPX_KF_AUTO;
        cfg.kf_max_dist = 300;
        if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return;
        vpx_codec_control(&codec, VP8E_SET_CPUUSED, 10);
        vpx_img_alloc(&image, VPX_IMG_FMT_I420, cfg.g_w, cfg.g_h, 1);
        ok = true;
    }
    ~VpxEncoder() {
        if (!ok) return;
        vpx_img_free(&image);
        vpx_codec_destroy(&codec);
    }
};

struct OpusHolder {
    OpusEncoder* enc = nullptr;
    OpusHolder() {
        int err = 0;
        // The error code is not kept; on failure enc stays null, which writeAudio checks.
        enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    }
    ~OpusHolder() {
        if (enc) opus_encoder_destroy(enc);
    }
};

}  // namespace

sorvane::rtp::Header TestTrack::firstHeader(const Binding& b) {
    sorvane::rtp::Header h;
    h.PayloadType = b.codec.PayloadType;
    h.SSRC = b.ssrc;
    // Random starting sequence number and timestamp, as RTP expects.
    h.SequenceNumber = static_cast<std::uint16_t>(randomU32());
    h.Timestamp = randomU32();
    return h;
}

void TestTrack::writeVideo(Binding& b) {
    VpxEncoder enc(options_.width, options_.height, options_.fps);
    if (!enc.ok) return;
    auto& writer = *b.writer;
    sorvane::rtp::Header h = firstHeader(b);
    auto period = std::chrono::microseconds(1000000 / options_.fps);
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0; !b.stop; ++frame) {
        // A bar that moves across a grey picture, so every frame differs.
        auto& img = enc.image;
        for (unsigned y = 0; y < img.d_h; ++y) {
            std::uint8_t* row = img.planes[0] + y * static_cast<unsigned>(img.stride[0]);
            for (unsigned x = 0; x < img.d_w; ++x) {
                // Example: frame 0 makes x 0–15 bright (235) and x 16–63 dark (80), repeating
                // every 64 pixels; each frame shifts the bar 4 pixels.
                row[x] = ((x + static_cast<unsigned>(frame) * 4) / 16) % 4 == 0 ? 235 : 80;
            }
        }
        // Both chroma planes at neutral 128, half size rounded up: 320×240 gives 160×120.
        for (int p = 1; p < 3; ++p) {
            for (unsigned y = 0; y < (img.d_h + 1) / 2; ++y) {
                std::memset(img.planes[p] + y * static_cast<unsigned>(img.stride[p]), 128,
                            (img.d_w + 1) / 2);
            }
        }
        // exchange clears the request, so several PLIs between two frames force just one key
        // frame.
        vpx_enc_frame_flags_t flags = b.forceKeyFrame.exchange(false) ? VPX_EFLAG_FORCE_KF : 0;
        if (vpx_codec_encode(&enc.codec, &img, frame, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
            return;
        }
        const vpx_codec_cx_pkt_t* pkt;
        vpx_codec_iter_t iter = nullptr;
        while ((pkt = vpx_codec_get_cx_data(&enc.codec, &iter))) {
            if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
            auto* data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
            std::size_t size = pkt->data.frame.sz;
            // RFC 7741 with a one-byte descriptor: S bit on the first payload of a frame.
            constexpr std::size_t kMax = 1200 - 12 - 1;
            // kMax is 1187: 1200 minus the 12-byte RTP header and the 1-byte descriptor. A
            // 3000-byte frame goes out as 1187, 1187 and 626 bytes, with Marker only on the last.
            for (std::size_t at = 0; at < size; at += kMax) {
                std::size_t n = std::min(kMax, size - at);
                std::vector<std::uint8_t> payload(n + 1);
                // 0x10 is the S bit; continuation packets carry 0.
                payload[0] = at == 0 ? 0x10 : 0x00;
                std::memcpy(payload.data() + 1, data + at, n);
                h.Marker = at + n >= size;
                auto written = writer.WriteRTP(h, payload);
                if (!written) {
                    ++writeErrors_;
                    if (options_.endOnWriteError) return;
                }
                ++h.SequenceNumber;
            }
        }
        // 90 kHz video clock: at 30 fps each frame adds 3000.
        h.Timestamp += 90000 / static_cast<std::uint32_t>(options_.fps);
        next += period;
        // Sleeping to an absolute deadline keeps encode time from adding drift; when behind, the
        // loop runs on at once.
        std::this_thread::sleep_until(next);
    }
}

void TestTrack::writeAudio(Binding& b) {
    OpusHolder enc;
    if (!enc.enc) return;
    auto& writer = *b.writer;
    sorvane::rtp::Header h = firstHeader(b);
    // 960 samples are 20 ms at 48 kHz, interleaved as left and right with the same value.
    std::vector<opus_int16> pcm(960 * 2);
    std::vector<unsigned char> out(1500);
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t sample = 0; !b.stop;) {
        for (int i = 0; i < 960; ++i, ++sample) {
            auto v =
                static_cast<opus_int16>(8000 * std::sin(2 * M_PI * 440.0 * double(sample) / 48000));
            pcm[2 * static_cast<std::size_t>(i)] = v;
            pcm[2 * static_cast<std::size_t>(i) + 1] = v;
        }
        int n =
            opus_encode(enc.enc, pcm.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
        // A failed encode sends nothing and keeps the sequence number, but the timestamp still
        // advances by one frame.
        if (n > 0) {
            auto written = writer.WriteRTP(
                h, std::span<const std::uint8_t>(out.data(), static_cast<std::size_t>(n)));
            if (!written) {
                ++writeErrors_;
                if (options_.endOnWriteError) return;
            }
            ++h.SequenceNumber;
        }
        h.Timestamp += 960;
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
}

void TestTrack::readRtcp(Binding& b) {
    std::vector<std::uint8_t> buf(1500);
    for (;;) {
        auto n = b.rtcp->Read(buf);
        // Any read error ends the thread; only end of file is counted.
        if (!n) {
            if (sorvane::isEof(n.error())) ++rtcpEnds_;
            return;
        }
        auto packets = sorvane::rtcp::Unmarshal(std::span<const std::uint8_t>(buf.data(), *n));
        // Datagrams that fail to parse are skipped and reading continues.
        if (!packets) continue;
        for (const auto& p : *packets) {
            if (p.IsPictureLossIndication() || p.IsFullIntraRequest()) {
                b.forceKeyFrame = true;
                ++keyFramesForced_;
            }
        }
    }
}

}  // namespace webrtc::testing
