// One VP8 encoder per peer binding (internal to the vpx package; tests reach it here to give it
// a clock of their own and to look at the configuration in force).
#pragma once

#include <vpx/vpx_encoder.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sorvane/pkg/codec/vpx/vpx.h"
#include "sorvane/pkg/codec/vpx/vpx_wrapper.h"

namespace sorvane::codec::vpx {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Encoder final : public ReadCloser,
                      public KeyFrameController,
                      public std::enable_shared_from_this<Encoder> {
  public:
    // Construction as the builder does it, with the time taken from `clock`. `reader` must
    // deliver 4:2:0 YCbCr images (the builder puts the ToI420 conversion in front).
    static Result<std::shared_ptr<Encoder>> New(io::video::ReaderPtr reader, const prop::Media& p,
                                                const Params& params, Clock clock);

    // Encodes the next frame; waits for it while holding the encoder's lock.
    io::ReadResult<std::vector<std::uint8_t>> Read() override;
    Status ForceKeyFrame() override;
    Status SetBitRate(int bitsPerSecond);
    // Moves to a fixed quantizer one step up (target below current) or down when the two bit
    // rates differ by more than 15 % of the current one.
    Status DynamicQPControl(int current, int target);
    EncoderControllerPtr Controller() override;
    Status Close() override;

    vpx_codec_enc_cfg_t Config() const;
    bool LastWasKeyFrame() const;

  private:
    Encoder(io::video::ReaderPtr reader, vpx_codec_enc_cfg_t cfg, CodecContext codec,
            vpx_image_t raw, const Params& params, Clock clock);

    mutable std::mutex mu_;
    CodecContext codec_;
    vpx_image_t raw_;
    vpx_codec_enc_cfg_t cfg_;
    io::video::ReaderPtr r_;
    std::uint64_t frameIndex_ = 0;
    Clock clock_;
    std::chrono::steady_clock::time_point tStart_;
    std::chrono::steady_clock::time_point tLastFrame_;
    std::vector<std::uint8_t> frame_;
    unsigned long deadline_;
    bool requireKeyFrame_ = false;
    int targetBitrate_;
    bool isKeyFrame_ = false;
    bool closed_ = false;
};

}  // namespace sorvane::codec::vpx
