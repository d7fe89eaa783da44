// The Opus encoder: a sine goes through it and the libopus decoder and comes back at its
// frequency; settings, errors and the end of the stream.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>

#include "sorvane/pkg/codec/opus/opus.h"
#include "sorvane/pkg/wave/audio.h"
#include "tests/support/tone/tone.h"

namespace {

namespace opus = sorvane::codec::opus;
namespace wave = sorvane::wave;
using namespace std::chrono_literals;

// Interleaved chunks of a sine, `frames` per chunk, in 16-bit or float samples.
class SineSource {
  public:
    // Tests the Opus encoder that Params::BuildAudioEncoder builds over a reader of audio chunks.
    // The libopus decoder then checks the encoded packets for frequency, level and frame size.
    // SineSource produces a sine at half amplitude whose phase runs on across chunks. It counts
    // the chunks it has handed out, which shows how many the encoder pulled per packet. params and
    // media make encoder settings and the input's sample rate and channel count, and decode turns
    // packets back into channel 0 samples. The tests cover round trips for several channel and
    // sample-type cases, bit rate, latency to frame size, build errors, Close, error pass-through
    // and the RTP codec description.
    SineSource(int rate, int channels, int frames, double hz, bool isFloat)
        : rate_(rate), channels_(channels), frames_(frames), hz_(hz), float_(isFloat) {}

    // The reader captures this, so the source must outlive the encoder. Every channel gets the
    // same sample, and int16 samples are scaled by 32767 and rounded, so a peak of 0.5 becomes
    // 16384.
    sorvane::io::audio::ReaderPtr reader() {
        return sorvane::io::audio::MakeReader([this]() -> sorvane::io::audio::ReadResult {
            const wave::ChunkInfo info{frames_, channels_, rate_};
            std::shared_ptr<wave::Audio> chunk;
            auto sample = [this](int i) {
                // The phase is continuous because the sample index is next_ + i, and next_
                // advances by frames_ after each chunk.
                return 0.5 * std::sin(2 * std::numbers::pi * hz_ * double(next_ + i) / rate_);
            };
            if (float_) {
                auto c = wave::NewFloat32Interleaved(info);
                for (int i = 0; i < frames_; ++i) {
                    for (int ch = 0; ch < channels_; ++ch) c->SetFloat32(i, ch, float(sample(i)));
                }
                chunk = c;
            } else {
                auto c = wave::NewInt16Interleaved(info);
                for (int i = 0; i < frames_; ++i) {
                    for (int ch = 0; ch < channels_; ++ch) {
                        c->SetInt16(i, ch, std::int16_t(std::lround(sample(i) * 32767)));
                    }
                }
                chunk = c;
            }
            next_ += frames_;
            ++chunks_;
            return {chunk, sorvane::io::noopRelease, {}};
        });
    }
    int chunks() const { return chunks_; }

  private:
    int rate_, channels_, frames_;
    double hz_;
    bool float_;
    long next_ = 0;
    int chunks_ = 0;
};

// A bit rate of 0 is the default; BitRateSetsThePacketSize shows it yields about 32000 bits per
// second.
opus::Params params(opus::Latency latency = opus::Latency20ms, int bitRate = 0) {
    opus::Params p;
    p.Latency = latency;
    p.BitRate = bitRate;
    return p;
}

sorvane::prop::Media media(int rate, int channels) {
    sorvane::prop::Media m;
    m.SampleRate = rate;
    m.ChannelCount = channels;
    return m;
}

// Decodes packets at 48000 Hz with `channels` channels; returns channel 0.
std::vector<float> decode(const std::vector<std::vector<std::uint8_t>>& packets, int channels) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, channels, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<float> out;
    // 5760 samples is 120 ms at 48000 Hz, the longest Opus frame, so any packet fits in pcm.
    std::vector<float> pcm(5760 * channels);
    for (const auto& p : packets) {
        const int n =
            opus_decode_float(decoder, p.data(), opus_int32(p.size()), pcm.data(), 5760, 0);
        EXPECT_GT(n, 0);
        // The samples are interleaved, so the stride of `channels` keeps only channel 0.
        for (int i = 0; i < n; ++i) out.push_back(pcm[std::size_t(i) * channels]);
    }
    opus_decoder_destroy(decoder);
    return out;
}

TEST(Opus, SineRoundTripsAtItsFrequency) {
    struct Case {
        int channels;        // of the encoder
        int sourceChannels;  // of the chunks: the mixer brings them to the encoder's count
        bool isFloat;
    };
    for (const Case c :
         {Case{2, 2, false}, Case{2, 2, true}, Case{1, 2, false}, Case{1, 1, true}}) {
        SCOPED_TRACE(std::to_string(c.channels) + "/" + std::to_string(c.sourceChannels) +
                     (c.isFloat ? " float" : " int16"));
        // Chunks of 480 frames: every packet takes two of them.
        SineSource source(48000, c.sourceChannels, 480, 1000, c.isFloat);
        auto built = params().BuildAudioEncoder(source.reader(), media(48000, c.channels));
        ASSERT_TRUE(built.ok()) << built.error().text();
        auto encoder = *built;
        std::vector<std::vector<std::uint8_t>> packets;
        // At 20 ms, 50 packets of 960 samples make one second. With 480-frame chunks that is
        // exactly 100 reads from the source.
        for (int n = 0; n < 50; ++n) {  // one second
            auto out = encoder->Read();
            ASSERT_TRUE(out.err.ok()) << sorvane::errorText(out.err);
            EXPECT_EQ(
                opus_packet_get_nb_samples(out.data.data(), opus_int32(out.data.size()), 48000),
                960);
            packets.push_back(std::move(out.data));
        }
        EXPECT_EQ(source.chunks(), 100);
        const auto pcm = decode(packets, c.channels);
        // Past the codec's start-up delay.
        const std::span<const float> tail(pcm.data() + 9600, pcm.size() - 9600);
        EXPECT_NEAR(trevanik::testing::toneFrequency(tail, 48000), 1000, 2);
        EXPECT_GT(trevanik::testing::rms(tail), 0.2);
        EXPECT_TRUE(encoder->Close().ok());
    }
}

TEST(Opus, BitRateSetsThePacketSize) {
    for (const int bitRate : {0, 64000}) {
        SCOPED_TRACE(bitRate);
        const int expected = bitRate == 0 ? 32000 : bitRate;
        SineSource source(48000, 2, 960, 440, false);
        auto encoder =
            *params(opus::Latency20ms, bitRate).BuildAudioEncoder(source.reader(), media(48000, 2));
        std::size_t bytes = 0;
        for (int n = 0; n < 100; ++n) bytes += encoder->Read().data.size();
        // 100 packets of 20 ms make two seconds, so the total bits divided by 2 is the rate in
        // bits per second. The test accepts anything within 30% of the target.
        const double measured = double(bytes) * 8 / 2.0;  // two seconds
        EXPECT_GT(measured, 0.7 * expected);
        EXPECT_LT(measured, 1.3 * expected);
    }
}

TEST(Opus, LatencyDecidesTheFrame) {
    struct Case {
        opus::Latency latency;
        bool valid;
        int samples;
    };
    // The frame is the latency times 48000 Hz: for example 2.5 ms gives 120 samples and 60 ms
    // gives 2880. 30 ms and 0 are not valid latencies.
    const Case cases[] = {{opus::Latency2500us, true, 120}, {opus::Latency5ms, true, 240},
                          {opus::Latency10ms, true, 480},   {opus::Latency40ms, true, 1920},
                          {opus::Latency60ms, true, 2880},  {opus::Latency(30ms), false, 0},
                          {opus::Latency(0ms), false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latency.Duration().count());
        EXPECT_EQ(c.latency.Validate(), c.valid);
        SineSource source(48000, 1, 480, 440, true);
        auto built = params(c.latency).BuildAudioEncoder(source.reader(), media(48000, 1));
        if (!c.valid) {
            ASSERT_FALSE(built.ok());
            EXPECT_EQ(built.error().text(),
                      "opus: unsupported latency " + std::to_string(c.latency.Duration().count()));
            continue;
        }
        ASSERT_TRUE(built.ok());
        auto out = (*built)->Read();
        ASSERT_TRUE(out.err.ok());
        EXPECT_EQ(opus_packet_get_nb_samples(out.data.data(), opus_int32(out.data.size()), 48000),
                  c.samples);
    }
    EXPECT_EQ(opus::Latency(30ms).Validate(), false);
    // The latency is rejected with a null source, so it is checked before the source is read. The
    // error text gives the duration in nanoseconds: 30 ms is 30000000.
    EXPECT_EQ(
        params(opus::Latency(30ms)).BuildAudioEncoder(nullptr, media(48000, 2)).error().text(),
        "opus: unsupported latency 30000000");
}

TEST(Opus, BuildErrors) {
    struct Case {
        opus::Latency latency;
        int rate, channels;
        const char* error;
    };
    // A rate of 44100 or a channel count of 3 passes validation but fails when the encoder engine
    // is created.
    const Case cases[] = {
        // The sample rate is checked before the latency.
        {opus::Latency(30ms), 0, 2, "opus: inProp.SampleRate is required"},
        {opus::Latency20ms, 44100, 2, "failed to create encoder engine"},
        {opus::Latency20ms, 48000, 3, "failed to create encoder engine"},
    };
    for (const auto& c : cases) {
        auto built = params(c.latency).BuildAudioEncoder(nullptr, media(c.rate, c.channels));
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().text(), c.error);
    }
    opus::Params p = params();
    p.BitRate = -5;
    // A negative bit rate is not rejected early; it fails when applied to the engine, with the
    // value in the text.
    auto built = p.BuildAudioEncoder(nullptr, media(48000, 2));
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().text(), "failed to set encoder's bitrate to -5");
}

TEST(Opus, CloseEndsTheStreamAndSourceErrorsPassThrough) {
    SineSource source(48000, 2, 960, 440, false);
    auto encoder = *params().BuildAudioEncoder(source.reader(), media(48000, 2));
    EXPECT_TRUE(encoder->Read().err.ok());
    EXPECT_EQ(std::dynamic_pointer_cast<sorvane::codec::KeyFrameController>(encoder->Controller()),
              nullptr);
    // Close can be called twice and returns success both times; any Read after it reports end of
    // stream.
    EXPECT_TRUE(encoder->Close().ok());
    EXPECT_TRUE(encoder->Close().ok());
    EXPECT_TRUE(sorvane::isEof(encoder->Read().err));

    auto failing = sorvane::io::audio::MakeReader([] {
        return sorvane::io::audio::ReadResult{nullptr, sorvane::io::noopRelease,
                                              sorvane::Error("device gone")};
    });
    auto other = *params().BuildAudioEncoder(failing, media(48000, 2));
    // A source error passes through Read with its text unchanged.
    EXPECT_EQ(sorvane::errorText(other->Read().err), "device gone");

    const auto codec = params().RTPCodec();
    EXPECT_EQ(codec.Parameters.MimeType, "audio/opus");
    EXPECT_EQ(codec.Parameters.ClockRate, 48000u);
    EXPECT_EQ(codec.Parameters.Channels, 2);
    EXPECT_EQ(codec.Parameters.SDPFmtpLine, "minptime=10;useinbandfec=1");
    EXPECT_EQ(codec.Parameters.PayloadType, 111);
    EXPECT_EQ(codec.Latency, 20ms);
}

}  // namespace
