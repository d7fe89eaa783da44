// BrowserInput: a web page as a source. It renders the page through a browser back end, encodes
// its pictures as H.264 and its sound as AAC itself and hands finished packets to the driver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "parvolet/browser/browser_backend.h"
#include "parvolet/browser/capturing_backend.h"
#include "parvolet/browser/clock.h"
#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"
#include "parvolet/stream_input.h"

namespace parvolet::browser {

class BrowserInput : public StreamInput {
  public:
    // How long the page may take to arrive (its document answering or its first picture
    // painted) before the input gives up on it. A page that has arrived is kept, however long
    // the rest of its load takes.
    static constexpr std::chrono::milliseconds defaultFirstLoadLimit{30000};

    BrowserInput(const HLSConfig& config, std::shared_ptr<FFmpegContext> context,
                 BackendMaker makeBackend = {},
                 std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
                 std::chrono::milliseconds firstLoadLimit = defaultFirstLoadLimit);
    BrowserInput(const BrowserInput&) = delete;
    BrowserInput& operator=(const BrowserInput&) = delete;
    ~BrowserInput() override;

    bool open(const std::string& uri) override;
    bool readPacket(AVPacket* packet) override;
    // The picture of the slot due when the run stopped (unless it is encoded already) and the
    // sound up to its end, silence where the page's has not come, with what the encoders hold.
    bool readClosingPacket(AVPacket* packet) override;
    void close() override;
    AVFormatContext* getFormatContext() override { return formatContext.get(); }
    int getVideoStreamIndex() override { return videoStreamIndex; }
    int getAudioStreamIndex() override { return audioStreamIndex; }
    bool isLive() override { return true; }
    std::string getTypeName() override;
    bool isProgrammatic() const override { return true; }
    bool setResetCallback(std::function<bool()> callback) override;
    void setInterruptCallback(std::function<bool()> callback) override;
    bool hasFailed() const override { return failed; }

    // Samples of page sound waiting for the AAC encoder (floats of all channels).
    size_t pendingAudioSamples() const { return audioBuffer.size(); }

    // The body of the frame callback: keeps the latest image as the snapshot.
    void onFrame(const uint8_t* bgra, int width, int height);

    // Called on a page reload; true when the output has started its next part.
    std::function<bool()> resetCallback;

  private:
    // Adds the description stream of `encoder` and sets `index`, or after a rebuild updates
    // the stream at `index`.
    bool describeStream(const AVCodecContext* encoder, int32_t& index, bool recreate);
    bool setupVideoEncoder(bool recreate);
    bool setupAudioEncoder(int sampleRate, int channels, bool recreate);
    bool recreateEncoders();
    void tryInitializeCEF();
    // The back end as the page-event part that every engine shares, or null.
    CapturingBackend* capturing() const { return capturingBackend; }

    // Returns false after its ERROR line when the stream must stop.
    bool handleReload();
    bool firstLoadOverdue(int64_t nowMs);
    // Encodes the picture of `slot` unless the picture has not changed since the last one
    // encoded and no key frame is due; slots before it are left to the picture before. The
    // closing slot's picture is always encoded, never as a key frame (which would begin a
    // segment of its own).
    bool encodeSlot(AVPacket* packet, int64_t slot, bool closing = false);
    void makeClosingPackets();
    // Takes what the encoder still holds into closingPackets, as packets of stream `index`.
    void drainEncoder(AVCodecContext* encoder, int32_t index);
    bool convertFrame(const uint8_t* bgra, int width, int height, int stride, AVFrame* frame);
    // A scaler from pictures of this size into the configured frame (fitted, not stretched).
    bool makeScaler(int width, int height);
    bool encodeVideoFrame(AVFrame* frame, AVPacket* packet);
    bool encodeAudioFrame(AVPacket* packet);
    void pullAudio();
    // Fills the sound that is overdue by more than lateSoundMs with silence.
    void fillLateSound(int64_t nowMs);
    // Appends a batch to audioBuffer in the encoder's format, resampling it when it has another.
    void appendAudio(const CapturingBackend::AudioBatch& batch);
    bool stopWithError(const std::string& message);
    bool isInterrupted() const { return interruptCallback && interruptCallback(); }

    std::shared_ptr<FFmpegContext> context;
    std::unique_ptr<BrowserBackend> backend;
    // The same object when it is a CapturingBackend (looked up once, not on every packet).
    CapturingBackend* capturingBackend = nullptr;
    AVFormatContextPtr formatContext;
    AVCodecContextPtr videoCodecContext;
    AVCodecContextPtr audioCodecContext;
    SwsContextPtr scaler;
    AVFramePtr videoFrame;
    AVFramePtr audioFrame;
    HLSConfig config;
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
    // The source size the scaler was made for.
    int32_t scalerWidth = 0;
    int32_t scalerHeight = 0;
    std::vector<float> audioBuffer;
    int32_t encoderChannels = 0;
    int32_t encoderSampleRate = 0;
    int64_t audioPts = 0;
    int64_t firstAudioPts = -1;
    // How late sound may come before its time is filled with silence, and the frames of silence
    // put in the place of sound that may still come (to be dropped when it does).
    static constexpr int64_t lateSoundMs = 1500;
    int64_t lateSoundFrames = 0;
    bool audioDetected = false;
    int32_t audioBatchCount = 0;
    // Converts page sound of another rate or channel count to the encoder's.
    SwrContextPtr resampler;
    int32_t resamplerChannels = 0;
    int32_t resamplerRate = 0;
    // The packets that end the run, made at its first readClosingPacket.
    std::deque<AVPacketPtr> closingPackets;
    bool closingMade = false;
    bool opened = false;
    std::atomic<bool> running{false};
    std::atomic<bool> cefInitAttempted{false};
    // The back end could not start or load the page, or the stream stopped on an error.
    bool failed = false;
    std::string url;
    BackendMaker makeBackend;
    std::function<bool()> interruptCallback;
    std::shared_ptr<Clock> clock;
    std::chrono::milliseconds firstLoadLimit;
    // When the page was asked for (clock milliseconds).
    int64_t loadRequestedMs = 0;
    // A picture of the page has been painted (set inside the frame callback).
    bool pictureReceived = false;
    // The page has arrived (its document, its load or its first picture): the first-load limit
    // no longer applies.
    bool pageArrived = false;
};

}  // namespace parvolet::browser
