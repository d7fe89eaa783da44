// BrowserInput: a web page as a source. It renders the page through a browser back end, watches
// its loads and hands the packets that BrowserPackets makes of it to the driver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "parvolet/browser/browser_backend.h"
#include "parvolet/browser/browser_packets.h"
#include "parvolet/browser/capturing_backend.h"
#include "parvolet/browser/clock.h"
#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"
#include "parvolet/stream_input.h"

namespace parvolet::browser {

class BrowserInput : public StreamInput {
  public:
    BrowserInput(const HLSConfig& config, std::shared_ptr<FFmpegContext> context,
                 BackendMaker makeBackend = {},
                 std::shared_ptr<Clock> clock = std::make_shared<SystemClock>());
    BrowserInput(const BrowserInput&) = delete;
    BrowserInput& operator=(const BrowserInput&) = delete;
    ~BrowserInput() override;

    bool open(const std::string& uri) override;
    bool readPacket(AVPacket* packet) override;
    // The picture of the slot due when the run stopped (unless it is encoded already) and the
    // sound up to its end, silence where the page's has not come, with what the encoders hold.
    bool readClosingPacket(AVPacket* packet) override;
    void close() override;
    AVFormatContext* getFormatContext() override { return packets.getFormatContext(); }
    int getVideoStreamIndex() override { return packets.getVideoStreamIndex(); }
    int getAudioStreamIndex() override { return packets.getAudioStreamIndex(); }
    bool isLive() override { return true; }
    std::string getTypeName() override;
    bool isProgrammatic() const override { return true; }
    bool setResetCallback(std::function<bool()> callback) override;
    void setInterruptCallback(std::function<bool()> callback) override;
    bool hasFailed() const override { return failed; }

    // Samples of page sound waiting for the AAC encoder (floats of all channels).
    size_t pendingAudioSamples() const { return packets.pendingAudioSamples(); }

    // Called on a page reload; true when the output has started its next part.
    std::function<bool()> resetCallback;

  private:
    void tryInitializeCEF();
    // The back end as the page-event part that every engine shares, or null.
    CapturingBackend* capturing() const { return capturingBackend; }

    // Returns false after its ERROR line when the stream must stop.
    bool handleReload();
    bool firstLoadOverdue(int64_t nowMs);
    // Hands the sound the engine has gathered to the packets.
    void pullAudio();
    bool stopWithError(const std::string& message);
    bool isInterrupted() const { return interruptCallback && interruptCallback(); }

    std::shared_ptr<FFmpegContext> context;
    std::unique_ptr<BrowserBackend> backend;
    // The same object when it is a CapturingBackend (looked up once, not on every packet).
    CapturingBackend* capturingBackend = nullptr;
    HLSConfig config;
    bool audioDetected = false;
    // The packets that end the run are made at its first readClosingPacket.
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
    // When the page was asked for (clock milliseconds).
    int64_t loadRequestedMs = 0;
    // The page has arrived (its document, its load or its first picture): the first-load limit
    // no longer applies.
    bool pageArrived = false;
    // The first picture has been encoded (its step has been told).
    bool firstPictureEncoded = false;
    BrowserPackets packets;
};

}  // namespace parvolet::browser
