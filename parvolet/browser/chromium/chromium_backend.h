// ChromiumBackend: web pages rendered by Debian's Chromium, driven over its DevTools protocol on a
// pipe. By default it runs headless: pictures come from the page's screencast and sound from a
// capture of the page's own tab. Given an X server, it draws its window on a private display of
// the run's own, whose screen is read back through shared memory whenever a picture is due, and
// plays into a sound server of the run's own. Both reach the engine-independent half it derives
// from.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "parvolet/browser/capturing_backend.h"
#include "parvolet/browser/chromium/devtools_pipe.h"
#include "parvolet/browser/chromium/jpeg_decoder.h"
#include "parvolet/browser/chromium/page_sound.h"
#include "parvolet/browser/chromium/profile_folder.h"
#include "parvolet/ffmpeg_context.h"
#include "platform/linux/process/process.h"
#include "platform/linux/x11/private_display.h"
#include "platform/linux/x11/screen_grabber.h"

namespace parvolet::browser::chromium {

struct ChromiumSettings {
    // The browser program; PARVOLET_CHROMIUM in the environment, else Debian's.
    std::string program = "/usr/bin/chromium";
    // The X server for a private display of the run's own, on which the browser draws its window;
    // PARVOLET_XVFB in the environment, else Debian's Xvfb. Empty, or a server or sound server
    // that does not start: headless, with the screencast.
    std::string xServer = "/usr/bin/Xvfb";
    // The sound server the browser plays into on that display.
    std::string soundServer = "/usr/bin/pulseaudio";
    // How long one DevTools command may take to be answered, and the page's sound capture to
    // start. The first answer waits for the browser to start, and the capture takes seconds of
    // its own: on a loaded machine (a preview beside OBS) either can pass 10 s. A browser that
    // hangs still ends the run, after as long as a page's first load may take.
    std::chrono::milliseconds callLimit{30000};
    // True once the run has been interrupted: every wait of the start-up then ends at once.
    std::function<bool()> interrupted;

    static ChromiumSettings fromEnvironment();
};

class ChromiumBackend : public CapturingBackend {
  public:
    // Constructs and initializes a back end; null when Chromium could not be started.
    static std::unique_ptr<ChromiumBackend> create(std::shared_ptr<FFmpegContext> context,
                                                   ChromiumSettings settings);

    ChromiumBackend(std::shared_ptr<FFmpegContext> context, ChromiumSettings settings);
    ChromiumBackend(const ChromiumBackend&) = delete;
    ChromiumBackend& operator=(const ChromiumBackend&) = delete;
    ~ChromiumBackend() override;

    bool initialize() override;
    bool loadURL(const std::string& url) override;
    void setViewportSize(int width, int height) override;
    void doMessageLoopWork() override;
    void shutdown() override;
    const char* getName() const override { return "Chromium (DevTools)"; }
    void deliverPicture() override;

    // The temporary profile folder of the running browser (empty when none).
    std::string getProfileDir() const { return profile ? profile->path() : std::string(); }
    // The browser's private X display (":N"), empty when it runs headless.
    std::string getDisplayName() const { return display ? display->name() : std::string(); }

  protected:
    bool hasMainFrame() override { return !pageSession.empty(); }
    void executeScript(const std::string& script) override;

  private:
    bool isInterrupted() const { return settings.interrupted && settings.interrupted(); }
    bool startBrowser();
    // Starts the private display and connects to it; false (headless then) when it does not.
    bool startDisplay(const std::vector<std::string>& environment);
    // Reads the page's part of the window from the display and hands it on.
    void grabPicture();
    // Keeps the window's contents at the view's size and learns where they lie on the screen.
    void checkWindow();
    void onWindowBounds(const Json& result);
    void stopBrowser();
    std::optional<Json> call(const std::string& method, const Json& params,
                             const std::string& sessionId);
    // Opens a new target at about:blank and attaches to it; its session id, or empty.
    std::string openTarget(const Json& createParams, std::string& targetId);
    // Attaches to the page of the window the browser opened at its start; its session id, or
    // empty.
    std::string attachToStartupPage(std::string& targetId);
    // Gives the page's window contents the view's size; false after an ERROR line.
    bool sizeWindow();
    // Sizes the window again when the pictures come smaller than the view.
    void keepWindowSize(int pictureWidth, int pictureHeight);
    // Starts the capture of the page tab's sound in a helper page; false when it did not start.
    bool startAudioCapture();
    void dispatch(const Json& message);
    void onAudioMessage(const std::string& payload);
    // Ends the page's capture as a failed load of `address` (the page's own when empty).
    void failPage(const std::string& reason, const std::string& address = "");
    // A main-frame navigation has committed; one that ended on the error page is a failed load.
    void onMainFrameNavigated(const Json& frame);

    std::shared_ptr<FFmpegContext> context;
    ChromiumSettings settings;
    int width = 1280;
    int height = 720;
    bool initialized = false;
    // The display and the browser share System V IPC of the run's own.
    bool ownIpc = false;
    std::unique_ptr<ProfileFolder> profile;
    std::unique_ptr<platform::x11::PrivateDisplay> display;
    std::unique_ptr<platform::x11::ScreenGrabber> grabber;
    std::unique_ptr<PageSound> pageSound;
    std::unique_ptr<platform::process::Child> browser;
    std::unique_ptr<DevToolsPipe> pipe;
    JpegDecoder decoder;
    std::string captureTitle;
    std::string url;
    std::string pageTargetId;
    int64_t windowId = 0;
    std::chrono::steady_clock::time_point lastResize{};
    // On the display: where the page's view lies on the screen, and the window's last check.
    int viewLeft = 0;
    int viewTop = -1;  // not known yet
    int64_t boundsCallId = -1;
    std::chrono::steady_clock::time_point lastWindowCheck{};
    std::string pageSession;
    std::string helperSession;
    int64_t navigateId = -1;
    bool navigated = false;  // the page's navigation has committed
    // On the display: the page's document has painted (or loaded, for one that paints nothing);
    // until then the window shows the document before it.
    bool pagePainted = false;
    bool pageFailed = false;
    // Audio: the format of the running stream as the page's capture reports it.
    std::string audioState;  // "", "started" or "failed"
    int audioChannels = 0;
    int audioRate = 0;
    std::vector<float> audioPlanes;
    // Video: the newest screencast picture not yet decoded, the screencast frames not yet
    // answered, and the decoded picture.
    std::string pendingPicture;
    std::vector<int64_t> unansweredFrames;
    std::vector<uint8_t> decoded;
};

}  // namespace parvolet::browser::chromium
