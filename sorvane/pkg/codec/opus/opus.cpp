/*
 * Wraps a libopus encoder behind ReadCloser. Params::BuildAudioEncoder checks the sample rate and
 * latency and creates the engine. It then puts a buffer that regroups chunks into frames of one
 * latency, and a channel mixer over that, in front of the reader. Encoder::Read turns each
 * regrouped chunk into one Opus packet. Close destroys the engine under the same mutex Read
 * encodes under, so a Read after Close finds a null engine and reports end-of-stream.
 */
#include "sorvane/pkg/codec/opus/opus.h"

#include <opus/opus.h>

#include <mutex>
#include <string>
#include <vector>

#include "sorvane/pkg/io/audio/transform.h"
#include "sorvane/pkg/wave/audio.h"

namespace sorvane::codec::opus {

namespace {

constexpr int kDefaultBitRate = 32000;
// Output capacity in bytes for one packet; a frame whose packet would not fit makes libopus return
// an error, reported as "failed to encode".
constexpr int kMaxPacket = 1024;

// The one call that sets the bit rate, kept apart so that the variadic control stays here.
int setEncoderBitrate(OpusEncoder* engine, int bitsPerSecond) {
    return opus_encoder_ctl(engine, OPUS_SET_BITRATE_REQUEST, bitsPerSecond);
}

class Encoder final : public ReadCloser,
                      public EncoderController,
                      public std::enable_shared_from_this<Encoder> {
  public:
    Encoder(io::audio::ReaderPtr reader, OpusEncoder* engine)
        : reader_(std::move(reader)), engine_(engine) {}
    // Close is idempotent, so destroying an already closed encoder is harmless.
    ~Encoder() override { (void)Close(); }

    io::ReadResult<std::vector<std::uint8_t>> Read() override {
        // The chunk is awaited outside the lock, so Close never waits for audio.
        io::audio::ReadResult in = reader_->Read();
        // Reader errors, end-of-stream included, pass through unchanged.
        if (!in.err.ok()) return {{}, io::noopRelease, in.err};
        std::lock_guard lock(mu_);
        // A null engine means Close already ran, possibly while this Read waited for audio.
        if (engine_ == nullptr) return {{}, io::noopRelease, Eof()};
        std::vector<std::uint8_t> packet(kMaxPacket);
        const wave::Audio& chunk = *in.data;
        // Passed to libopus as the frame size per channel; with the builder's buffer in front this
        // is its n, e.g. 960 for 20 ms at 48000 Hz.
        const int frames = int(chunk.Info().Len);
        int n;
        // Only float32 and int16 interleaved layouts are encoded; any other buffer type fails this
        // Read.
        if (const auto* f = dynamic_cast<const wave::Float32Interleaved*>(&chunk)) {
            n = opus_encode_float(engine_, f->Data.data(), frames, packet.data(), kMaxPacket);
        } else if (const auto* s = dynamic_cast<const wave::Int16Interleaved*>(&chunk)) {
            n = opus_encode(engine_, s->Data.data(), frames, packet.data(), kMaxPacket);
        } else {
            return {{}, io::noopRelease, Error("unknown type of audio buffer")};
        }
        if (n < 0) return {{}, io::noopRelease, Error("failed to encode")};
        // A non-negative result is the packet's length in bytes.
        packet.resize(std::size_t(n));
        return {std::move(packet), io::noopRelease, {}};
    }

    // Called only while the encoder is being built.
    Status SetBitRate(int bitsPerSecond) {
        // Any code other than OPUS_OK becomes an error naming the requested rate.
        if (setEncoderBitrate(engine_, bitsPerSecond) != OPUS_OK) {
            return Error("failed to set encoder's bitrate to " + std::to_string(bitsPerSecond));
        }
        return {};
    }

    // The encoder itself, which answers no controller interface the program asks for:
    // key-frame requests do nothing for audio.
    EncoderControllerPtr Controller() override { return shared_from_this(); }

    Status Close() override {
        std::lock_guard lock(mu_);
        // The null check makes a second Close a no-op.
        if (engine_ != nullptr) {
            opus_encoder_destroy(engine_);
            engine_ = nullptr;
        }
        return {};
    }

  private:
    io::audio::ReaderPtr reader_;
    std::mutex mu_;
    OpusEncoder* engine_;
};

}  // namespace

// Matches exact nanosecond durations, so 15 ms or 20.5 ms fails.
bool Latency::Validate() const {
    for (const class Latency& valid :
         {Latency2500us, Latency5ms, Latency10ms, Latency20ms, Latency40ms, Latency60ms}) {
        if (d_ == valid.Duration()) return true;
    }
    return false;
}

Result<ReadCloserPtr> Params::BuildAudioEncoder(io::audio::ReaderPtr reader, const prop::Media& p) {
    // Rejected before any allocation, so nothing needs releasing.
    if (p.SampleRate == 0) return Error("opus: inProp.SampleRate is required");
    const int bitRate = BitRate == 0 ? kDefaultBitRate : BitRate;
    const auto mixer =
        ChannelMixer ? ChannelMixer : std::make_shared<const wave::mixer::MonoMixer>();
    // Checked before the engine exists, so an invalid latency leaves nothing to destroy.
    if (!Latency.Validate()) {
        return Error("opus: unsupported latency " + std::to_string(Latency.Duration().count()));
    }
    int error = OPUS_OK;
    OpusEncoder* engine = opus_encoder_create(opus_int32(p.SampleRate), int(p.ChannelCount),
                                              OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || engine == nullptr) {
        return Error("failed to create encoder engine");
    }
    // Samples per channel in one frame: 20 ms at 48000 Hz gives 20,000,000 * 48000 / 1e9 = 960;
    // 2.5 ms at 8000 Hz gives 20.
    const int n = int(Latency.Duration().count() * p.SampleRate / 1'000'000'000);
    // The buffer wraps the reader first and the mixer wraps the buffer, so regrouping happens
    // before channels are adapted.
    auto chain = io::audio::NewChannelMixer(int(p.ChannelCount),
                                            mixer)(io::audio::NewBuffer(n)(std::move(reader)));
    auto encoder = std::make_shared<Encoder>(std::move(chain), engine);
    // On failure the engine is destroyed through Close before the error is returned.
    if (auto err = encoder->SetBitRate(bitRate); !err.ok()) {
        (void)encoder->Close();
        return err.error();
    }
    return ReadCloserPtr(std::move(encoder));
}

codec::RTPCodec Params::RTPCodec() const {
    // The clock rate is 48000 whatever p.SampleRate the encoder was built for.
    return NewRTPOpusCodec(48000, Latency.Duration());
}

}  // namespace sorvane::codec::opus
