// ScreencastCapture: the browser runs headless; the page's pictures come from its screencast
// (JPEG, decoded only when a picture is used) and its sound from a capture of the page's own tab
// in a helper page that the back end serves itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parvolet/browser/capturing_backend.h"
#include "parvolet/browser/chromium/jpeg_decoder.h"
#include "parvolet/browser/chromium/page_capture.h"
#include "parvolet/ffmpeg_context.h"

namespace parvolet::browser::chromium {

class ScreencastCapture : public PageCapture {
  public:
    // A capture for the page `page` whose decoder is open; null after an ERROR line. The tab's
    // sound capture may take `startLimit` to start; the pictures come as JPEG of `quality`.
    static std::unique_ptr<ScreencastCapture> create(std::shared_ptr<FFmpegContext> context,
                                                     std::chrono::milliseconds startLimit,
                                                     int quality, BrowserLink& link,
                                                     const PageView& page,
                                                     CapturingBackend& events);

    ScreencastCapture(std::shared_ptr<FFmpegContext> context, std::chrono::milliseconds startLimit,
                      int quality, BrowserLink& link, const PageView& page,
                      CapturingBackend& events);

    std::string description() const override { return "headless"; }
    void addSwitches(std::vector<std::string>& args) const override;
    void addEnvironment(std::vector<std::string>&) const override {}
    std::string openPage(std::string& targetId) override;
    bool start() override;
    void deliverPicture() override;
    bool onMessage(const Json& message) override;

  private:
    // Opens a new target at about:blank and attaches to it; its session id, or empty.
    std::string openTarget(const Json& createParams, std::string& targetId);
    // Starts the capture of the page tab's sound in a helper page; false when it did not start.
    bool startAudioCapture();
    void onAudioMessage(const std::string& payload);
    // Sizes the window again when the pictures come smaller than the view.
    void keepWindowSize(int pictureWidth, int pictureHeight);

    std::shared_ptr<FFmpegContext> context;
    std::chrono::milliseconds startLimit;
    int quality;
    BrowserLink& link;
    const PageView& page;
    CapturingBackend& events;
    JpegDecoder decoder;
    std::string helperSession;
    // The format of the running stream as the page's capture reports it.
    std::string audioState;  // "", "started" or "failed"
    int audioChannels = 0;
    int audioRate = 0;
    std::vector<float> audioPlanes;
    // The newest screencast picture not yet decoded, the screencast frames not yet answered,
    // and the decoded picture.
    std::string pendingPicture;
    std::vector<int64_t> unansweredFrames;
    std::vector<uint8_t> decoded;
    std::chrono::steady_clock::time_point lastResize{};
};

}  // namespace parvolet::browser::chromium
