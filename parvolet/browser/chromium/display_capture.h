// DisplayCapture: the browser draws its window on a private display of the run's own, whose
// screen is read back through shared memory whenever a picture is due, and plays into a sound
// server of the run's own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "parvolet/browser/capturing_backend.h"
#include "parvolet/browser/chromium/page_capture.h"
#include "parvolet/browser/chromium/page_sound.h"
#include "platform/linux/x11/private_display.h"
#include "platform/linux/x11/screen_grabber.h"

namespace parvolet::browser::chromium {

struct DisplayCaptureOptions {
    // The X server to start.
    std::string xServer;
    // The sound server's own settings (its program, recorder and format); its folder,
    // environment, limits and callbacks are the capture's.
    PageSoundOptions sound;
    // How long either server may take to start, and the browser to open its window.
    std::chrono::milliseconds startLimit{};
    // True once the run has been interrupted: every wait then ends at once.
    std::function<bool()> interrupted;
    // The run's folders: the runtime folder takes the sound server's, the home the display's
    // cookie.
    std::string runtimeDir;
    std::string homeDir;
    // The environment the sound server runs with, the browser's own.
    std::vector<std::string> environment;
    // Rows of the screen above the page's view, for the browser's own bars over the page.
    int barsRoom = 0;
    // How often the window is given the view's size again and asked where it lies.
    std::chrono::milliseconds windowCheckPeriod{};
};

class DisplayCapture : public PageCapture {
  public:
    // Starts the display and the sound server for the page `page`; null when either does not
    // start (after a WARN line, unless the run was interrupted).
    static std::unique_ptr<DisplayCapture> start(const DisplayCaptureOptions& options,
                                                 BrowserLink& link, const PageView& page,
                                                 CapturingBackend& events);

    DisplayCapture(BrowserLink& link, const PageView& page, CapturingBackend& events);

    std::string description() const override;
    void addSwitches(std::vector<std::string>& args) const override;
    void addEnvironment(std::vector<std::string>& environment) const override;
    std::string openPage(std::string& targetId) override;
    bool start() override;
    void deliverPicture() override;
    bool onMessage(const Json& message) override;
    void onViewportSize() override;
    void stopBeforeBrowser() override;
    std::string displayName() const override { return display->name(); }

  private:
    // Keeps the window's contents at the view's size and learns where they lie on the screen.
    void checkWindow();
    void onWindowBounds(const Json& result);

    BrowserLink& link;
    const PageView& page;
    CapturingBackend& events;
    std::chrono::milliseconds startLimit{};
    int barsRoom = 0;
    std::chrono::milliseconds windowCheckPeriod{};
    // The display and the browser share System V IPC of the run's own.
    bool ownIpc = false;
    std::unique_ptr<platform::x11::PrivateDisplay> display;
    std::unique_ptr<platform::x11::ScreenGrabber> grabber;
    std::unique_ptr<PageSound> pageSound;
    // Where the page's view lies on the screen, and the window's last check.
    int viewLeft = 0;
    int viewTop = -1;  // not known yet
    int64_t boundsCallId = -1;
    std::chrono::steady_clock::time_point lastWindowCheck{};
    // The page's document has painted (or loaded, for one that paints nothing); until then the
    // window shows the document before it.
    bool pagePainted = false;
};

}  // namespace parvolet::browser::chromium
