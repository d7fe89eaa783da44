// BrowserPackets: the packets of a web page on the run's clock. It keeps the page's latest
// picture, encodes it as H.264 on the slots of the frame rate and the page's sound as AAC, with
// silence where the sound comes late, and makes the packets that end the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "parvolet/browser/capturing_backend.h"
#include "parvolet/browser/clock.h"
#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"

namespace parvolet::browser {

class BrowserPackets {
  public:
    // `deliverPicture` asks the engine for the newest picture it holds (into onFrame), just
    // before a picture is needed.
    BrowserPackets(const HLSConfig& config, std::shared_ptr<FFmpegContext> context,
                   std::shared_ptr<Clock> clock, std::function<void()> deliverPicture);
    BrowserPackets(const BrowserPackets&) = delete;
    BrowserPackets& operator=(const BrowserPackets&) = delete;

    // Makes the encoders and their description streams; false after an ERROR line when there is
    // no picture encoder (a page without a sound encoder goes on without sound).
    bool open();
    // Frees the encoders and everything made for them.
    void close();
    // Makes new encoders for the next part of the output, whose clock starts again.
    bool recreateEncoders();

    // The next packet due at `nowMs`: a packet of sound or picture, or an empty one after a
    // short wait for the next. False after an ERROR line when a picture could not be encoded.
    bool readPacket(AVPacket* packet, int64_t nowMs);
    // Makes the packets that end the run (the picture due now, the sound up to its end and what
    // the encoders hold); false when the picture could not be encoded.
    bool makeClosingPackets();
    bool takeClosingPacket(AVPacket* packet);
    // A picture has been encoded since the clock started: there is something to end.
    bool hasStarted() const { return clockStartMs != 0 && lastEncodedSlot >= 0; }

    // Keeps the latest image as the snapshot (the frame callback).
    void onFrame(const uint8_t* bgra, int width, int height);
    // A picture of the page has been painted.
    bool pictureReceived();
    // Adds a batch of the page's sound, placed on the run's clock.
    void addSound(CapturingBackend::AudioBatch batch);
    // Fills the sound that is overdue by more than the late-sound setting with silence.
    void fillLateSound(int64_t nowMs);

    AVFormatContext* getFormatContext() const { return formatContext.get(); }
    int getVideoStreamIndex() const { return videoStreamIndex; }
    int getAudioStreamIndex() const { return audioStreamIndex; }
    // Samples of page sound waiting for the AAC encoder (floats of all channels).
    size_t pendingAudioSamples() const { return audioBuffer.size(); }

  private:
    // Adds the description stream of `encoder` and sets `index`, or after a rebuild updates
    // the stream at `index`.
    bool describeStream(const AVCodecContext* encoder, int32_t& index, bool recreate);
    bool setupVideoEncoder(bool recreate);
    bool setupAudioEncoder(int sampleRate, int channels, bool recreate);
    // Encodes the picture of `slot` unless the picture has not changed since the last one
    // encoded and no key frame is due; slots before it are left to the picture before. The
    // closing slot's picture is always encoded, never as a key frame (which would begin a
    // segment of its own).
    bool encodeSlot(AVPacket* packet, int64_t slot, bool closing = false);
    // Takes what the encoder still holds into closingPackets, as packets of stream `index`.
    void drainEncoder(AVCodecContext* encoder, int32_t index);
    bool convertFrame(const uint8_t* bgra, int width, int height, int stride, AVFrame* frame);
    // A scaler from pictures of this size into the configured frame (fitted, not stretched).
    bool makeScaler(int width, int height);
    bool encodeVideoFrame(AVFrame* frame, AVPacket* packet);
    bool encodeAudioFrame(AVPacket* packet);
    // Appends a batch to audioBuffer in the encoder's format, resampling it when it has another.
    void appendAudio(const CapturingBackend::AudioBatch& batch);
    bool stopWithError(const std::string& message);

    std::shared_ptr<FFmpegContext> context;
    HLSConfig config;
    std::shared_ptr<Clock> clock;
    std::function<void()> deliverPicture;
    AVFormatContextPtr formatContext;
    AVCodecContextPtr videoCodecContext;
    AVCodecContextPtr audioCodecContext;
    SwsContextPtr scaler;
    AVFramePtr videoFrame;
    AVFramePtr audioFrame;
    int32_t videoStreamIndex = 0;
    int32_t audioStreamIndex = -1;
    std::mutex snapshotMutex;
    std::mutex encoderMutex;
    std::vector<uint8_t> snapshot;
    // The snapshot differs from the one last taken for encoding.
    bool snapshotChanged = false;
    // The snapshot taken for encoding, converted outside the lock, and whether videoFrame still
    // holds it converted (at this size).
    std::vector<uint8_t> snapshotCopy;
    bool videoFrameConverted = false;
    int32_t convertedWidth = 0;
    int32_t convertedHeight = 0;
    std::atomic<bool> encodersResetting{false};
    std::atomic<bool> firstFrameEncoded{false};
    // The next slot of the picture (its time stamp) and the last one encoded (-1: none yet).
    int64_t nextSlot = 0;
    int64_t lastEncodedSlot = -1;
    // When the first picture came (clock milliseconds; 0: not yet): slot k is due k / fps
    // seconds later.
    int64_t clockStartMs = 0;
    int32_t snapshotWidth = 0;
    int32_t snapshotHeight = 0;
    // Bytes per row of the snapshot as painted (odd widths keep their last column here).
    int32_t snapshotStride = 0;
    // A picture of the page has been painted (set inside the frame callback).
    bool pictureWasReceived = false;
    // The source size the scaler was made for.
    int32_t scalerWidth = 0;
    int32_t scalerHeight = 0;
    std::vector<float> audioBuffer;
    int32_t encoderChannels = 0;
    int32_t encoderSampleRate = 0;
    int64_t audioPts = 0;
    int64_t firstAudioPts = -1;
    // The frames of silence put in the place of sound that may still come (to be dropped when it
    // does).
    int64_t lateSoundFrames = 0;
    int32_t audioBatchCount = 0;
    // Converts page sound of another rate or channel count to the encoder's.
    SwrContextPtr resampler;
    int32_t resamplerChannels = 0;
    int32_t resamplerRate = 0;
    // The packets that end the run.
    std::deque<AVPacketPtr> closingPackets;
};

}  // namespace parvolet::browser
