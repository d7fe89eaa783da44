// CapturingBackend: the part of a browser back end that does not depend on the engine. It keeps
// the page's latest image and hands it to the frame callback, gathers the page's sound, records
// the page's load state and runs the page scripts after every load of the main frame. An engine
// feeds it through the on... events and supplies the three engine operations below.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "parvolet/browser/browser_backend.h"

namespace parvolet::browser {

class CapturingBackend : public BrowserBackend {
  public:
    // Interleaved samples with the format of the stream they came from.
    struct AudioBatch {
        std::vector<float> samples;
        int channels = 0;
        int sampleRate = 0;
    };

    // Sound that nobody takes is kept for `maxBufferedSeconds` at most; older samples are dropped.
    explicit CapturingBackend(int maxBufferedSeconds) : maxBufferedSeconds(maxBufferedSeconds) {}

    void setFrameCallback(FrameCallback callback) override;
    bool isPageLoaded() override { return pageLoaded.load(); }

    // Hands the newest picture that the engine holds and has not handed out yet to onPaint. An
    // engine whose pictures cost work to make (decoding) keeps them until they are asked for, so
    // that only pictures that are used are made; one that paints inside doMessageLoopWork has
    // nothing to do here.
    virtual void deliverPicture() {}

    // Set by the owner before the page is loaded: whether the page scripts run.
    void setJavascriptEnabled(bool enabled) { javascriptEnabled = enabled; }

    // Page events. Paints and load events arrive on the thread that pumps the engine; the
    // audio events may arrive on any thread.
    void onPaint(const uint8_t* buffer, int width, int height);
    void onAudioStreamStarted(int channels, int sampleRate, int framesPerBuffer);
    // One plane per channel of the running stream, `frames` samples each; `pts` in ms. Sound the
    // engine dropped (a packet that begins later than the one before ended) is made up with
    // silence, so that the sound keeps its place on the clock.
    void onAudioPacket(const float* const* planes, int frames, int64_t pts);
    void onAudioStreamStopped();
    void onAudioStreamError(const std::string& message);
    void onLoadError(const std::string& failedUrl, const std::string& errorText);
    // The main document has arrived (its answer, or its parsing done), whether or not everything
    // it asks for ever loads.
    void onPageArrived();
    void onPageLoaded();

    // Read by the browser input on the working thread.
    bool hasLoadFailed() const { return loadFailed.load(); }
    // The main document has arrived or the page has loaded, at least once.
    bool hasPageArrived() const { return pageArrived.load(); }
    const std::string& getLastError() const { return lastError; }
    // Reads and clears the page-reloaded flag in one step.
    bool takePageReloaded() { return pageReloaded.exchange(false); }
    bool isAudioActive() const { return audioActive.load(); }
    // Samples waiting and an audio stream running.
    bool hasAudioData();
    // Every sample gathered so far, moved out, with its stream's format.
    AudioBatch takeAudioSamples();

  protected:
    // The engine's page has a main frame to run scripts in.
    virtual bool hasMainFrame() = 0;
    // Runs `script` in the main frame's own context; it goes on there by itself.
    virtual void executeScript(const std::string& script) = 0;

  private:
    const int maxBufferedSeconds;
    std::atomic<bool> pageArrived{false};
    std::atomic<bool> pageLoaded{false};
    std::atomic<bool> pageReloaded{false};
    std::atomic<bool> loadFailed{false};
    bool javascriptEnabled = true;
    std::string lastError;

    std::mutex frameMutex;  // before the owner's own lock, never after it
    FrameCallback frameCallback;

    std::mutex audioMutex;
    std::vector<float> audioSamples;
    int audioChannels = 0;
    int audioSampleRate = 0;
    std::atomic<bool> audioActive{false};
    int32_t audioPacketCount = 0;
    int64_t lastBufferLogPts = 0;
    bool overflowLogged = false;
    // Where the next packet of the running stream should begin (microseconds; -1: none yet).
    int64_t expectedPacketUs = -1;
};

}  // namespace parvolet::browser
