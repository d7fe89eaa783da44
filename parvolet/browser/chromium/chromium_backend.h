// ChromiumBackend: web pages rendered by Debian's Chromium, driven over its DevTools protocol on a
// pipe: it starts the browser, opens and navigates the page, follows its loads and stops the
// browser. How the page's pictures and sound are captured is its PageCapture's, chosen once at
// the start: the private display when an X server is given and starts, else the screencast of a
// headless browser. Both reach the engine-independent half it derives from.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parvolet/browser/capturing_backend.h"
#include "parvolet/browser/chromium/devtools_pipe.h"
#include "parvolet/browser/chromium/page_capture.h"
#include "parvolet/browser/chromium/profile_folder.h"
#include "parvolet/ffmpeg_context.h"
#include "platform/linux/process/process.h"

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

class ChromiumBackend : public CapturingBackend, private BrowserLink {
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
    std::string getDisplayName() const { return capture ? capture->displayName() : std::string(); }

  protected:
    bool hasMainFrame() override { return !page.session.empty(); }
    void executeScript(const std::string& script) override;

  private:
    bool isInterrupted() const { return settings.interrupted && settings.interrupted(); }
    bool startBrowser();
    // The private display, or the screencast when the display cannot start; false when neither
    // can capture the page.
    bool chooseCapture(const std::vector<std::string>& environment);
    void stopBrowser();
    // BrowserLink: the captures' way to the browser.
    std::optional<Json> call(const std::string& method, const Json& params,
                             const std::string& sessionId) override;
    int64_t send(const std::string& method, const Json& params,
                 const std::string& sessionId) override;
    void poll(int waitMs) override;
    bool closed() const override { return pipe->closed(); }
    bool interrupted() const override { return isInterrupted(); }
    // Ends the page's capture as a failed load of the page.
    void failPage(const std::string& reason) override { failLoad(reason, ""); }
    // Gives the page's window contents the view's size; false after an ERROR line.
    bool sizeWindow();
    void dispatch(const Json& message);
    // Ends the page's capture as a failed load of `address` (the page's own when empty).
    void failLoad(const std::string& reason, const std::string& address);
    // A main-frame navigation has committed; one that ended on the error page is a failed load.
    void onMainFrameNavigated(const Json& frame);

    std::shared_ptr<FFmpegContext> context;
    ChromiumSettings settings;
    bool initialized = false;
    std::unique_ptr<ProfileFolder> profile;
    std::unique_ptr<PageCapture> capture;
    std::unique_ptr<platform::process::Child> browser;
    std::unique_ptr<DevToolsPipe> pipe;
    std::string captureTitle;
    std::string url;
    PageView page;
    int64_t navigateId = -1;
};

}  // namespace parvolet::browser::chromium
