// BrowserAudio: the sound half of a page's packets. It places the page's sound on the run's
// clock in the AAC encoder's format, resampled where the page's differs, fills with silence
// what comes too late, and encodes it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "parvolet/browser/capturing_backend.h"
#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"

namespace parvolet::browser {

class BrowserAudio {
  public:
    BrowserAudio(const HLSConfig& config, std::shared_ptr<FFmpegContext> context);
    BrowserAudio(const BrowserAudio&) = delete;
    BrowserAudio& operator=(const BrowserAudio&) = delete;

    // Makes the AAC encoder and its frame and describes the encoder in a new stream of
    // `description`: at the configured rate and channels, or after a rebuild (`recreate`) at
    // those of the last set-up and in the stream it had. False after an ERROR line.
    bool setup(AVFormatContext* description, bool recreate);
    // An encoder has been set up once, so a rebuild makes one again.
    bool wasSetUp() const { return encoderSampleRate > 0 && encoderChannels > 0; }
    // Frees the encoder with what it still holds (of a part that has ended); false when there
    // was none.
    bool discardEncoder();
    // The sound starts again at time 0, with nothing waiting, for the encoder of the next part.
    void restart();
    void close();

    // Adds a batch of the page's sound, placed on the run's clock that started at `clockStartMs`
    // (0: not yet; sound from before has no place on it) and reads `nowMs`.
    void add(CapturingBackend::AudioBatch batch, int64_t clockStartMs, int64_t nowMs);
    // Fills the sound that is overdue at `nowMs` by more than the late-sound setting with
    // silence.
    void fillLate(int64_t clockStartMs, int64_t nowMs);

    // Sound waits for the encoder, and the time of the next frame of it, in milliseconds.
    bool hasWaiting() const { return encoder && !buffer.empty(); }
    int64_t nextFrameMs() const { return pts * 1000 / encoder->sample_rate; }
    // Encodes one frame of the waiting sound; true with a packet.
    bool encodeFrame(AVPacket* packet);
    // Ends the sound with the picture that ends after `pictures` pictures of the frame rate, in
    // whole frames of the encoder (silence where the page's has not come), and appends their
    // packets and what the encoder still holds.
    void finish(int64_t pictures, std::deque<AVPacketPtr>& packets);

    int32_t streamIndex() const { return audioStreamIndex; }
    // Samples waiting for the encoder (floats of all channels).
    size_t pendingSamples() const { return buffer.size(); }

  private:
    // Appends a batch to the buffer in the encoder's format, resampling it when it has another.
    void append(const CapturingBackend::AudioBatch& batch);
    // A resampler from the batch's format to the encoder's, unless the one held is; false after
    // an ERROR line.
    bool makeResampler(const CapturingBackend::AudioBatch& batch);

    std::shared_ptr<FFmpegContext> context;
    HLSConfig config;
    AVCodecContextPtr encoder;
    AVFramePtr frame;
    int32_t audioStreamIndex = -1;
    // The page's samples in the encoder's layout, interleaved, waiting to be cut into frames.
    std::vector<float> buffer;
    int32_t encoderChannels = 0;
    int32_t encoderSampleRate = 0;
    // The time stamp of the next frame, in samples per channel.
    int64_t pts = 0;
    // The first sound of this part has come.
    bool started = false;
    // The frames of silence put in the place of sound that may still come (to be dropped when it
    // does).
    int64_t lateSoundFrames = 0;
    int32_t batchCount = 0;
    SwrContextPtr resampler;
    int32_t resamplerChannels = 0;
    int32_t resamplerRate = 0;
};

}  // namespace parvolet::browser
