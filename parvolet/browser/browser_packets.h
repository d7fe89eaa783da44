// BrowserPackets: the packets of a web page on the run's clock. It starts the clock with the
// page's first picture, interleaves the picture half (BrowserVideo) and the sound half
// (BrowserAudio) in the order of their times, and makes the packets that end the run.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "parvolet/browser/browser_audio.h"
#include "parvolet/browser/browser_video.h"
#include "parvolet/browser/capturing_backend.h"
#include "parvolet/browser/clock.h"
#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"

namespace parvolet::browser {

// Every call comes from the working thread: the engine paints inside doMessageLoopWork and
// deliverPicture, which are called on it.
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
    bool hasStarted() const { return clockStartMs != 0 && video.lastEncodedSlot() >= 0; }

    // Keeps the latest image as the snapshot (the frame callback).
    void onFrame(const uint8_t* bgra, int width, int height) { video.onFrame(bgra, width, height); }
    // A picture of the page has been painted.
    bool pictureReceived() const { return video.pictureReceived(); }
    // Adds a batch of the page's sound, placed on the run's clock.
    void addSound(CapturingBackend::AudioBatch batch);
    // Fills the sound that is overdue by more than the late-sound setting with silence.
    void fillLateSound(int64_t nowMs) { audio.fillLate(clockStartMs, nowMs); }

    AVFormatContext* getFormatContext() const { return formatContext.get(); }
    int getVideoStreamIndex() const { return video.streamIndex(); }
    int getAudioStreamIndex() const { return audio.streamIndex(); }
    // Samples of page sound waiting for the AAC encoder (floats of all channels).
    size_t pendingAudioSamples() const { return audio.pendingSamples(); }

  private:
    std::shared_ptr<FFmpegContext> context;
    HLSConfig config;
    std::shared_ptr<Clock> clock;
    // The "mpegts" context that only describes the two encoders' streams to the output.
    AVFormatContextPtr formatContext;
    BrowserVideo video;
    BrowserAudio audio;
    // When the first picture came (clock milliseconds; 0: not yet): slot k is due k / fps
    // seconds later.
    int64_t clockStartMs = 0;
    // The packets that end the run.
    std::deque<AVPacketPtr> closingPackets;
};

}  // namespace parvolet::browser
