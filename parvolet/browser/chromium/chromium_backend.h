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
#include "parvolet/browser/chromium/start_progress.h"
#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"
#include "platform/linux/process/process.h"

namespace parvolet::browser::chromium {

class ChromiumBackend : public CapturingBackend, private BrowserLink {
  public:
    // Constructs and initializes a back end; null when Chromium could not be started.
    // It runs with the settings of `config` (the browser program, the X server and the sound
    // server, the DevTools call limit, ...); its waits end once `interrupted` answers true.
    static std::unique_ptr<ChromiumBackend> create(std::shared_ptr<FFmpegContext> context,
                                                   const HLSConfig& config,
                                                   InterruptCheck interrupted = {});

    ChromiumBackend(std::shared_ptr<FFmpegContext> context, const HLSConfig& config,
                    InterruptCheck interrupted);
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
    bool isInterrupted() const { return interruptCheck && interruptCheck(); }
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
    bool stillWorking(const std::string& waitingFor) override;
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
    HLSConfig config;
    // How long one DevTools command may take to be answered.
    std::chrono::milliseconds callLimit;
    InterruptCheck interruptCheck;
    bool initialized = false;
    std::unique_ptr<ProfileFolder> profile;
    std::unique_ptr<PageCapture> capture;
    std::unique_ptr<platform::process::Child> browser;
    // The browser's last words on standard error, for a start that gets stuck.
    platform::process::OutputTail browserWords;
    // Whether the browser works on what it has not answered yet.
    std::unique_ptr<StartProgress> progress;
    std::unique_ptr<DevToolsPipe> pipe;
    std::string captureTitle;
    std::string url;
    PageView page;
    int64_t navigateId = -1;
};

}  // namespace parvolet::browser::chromium
