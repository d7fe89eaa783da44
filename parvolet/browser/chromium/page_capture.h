// PageCapture: how the pictures and the sound of the browser's page reach the back end, chosen
// once at the start: the private display (DisplayCapture) or, when it cannot start, the page's
// screencast (ScreencastCapture). A capture talks to the browser through the BrowserLink that
// the back end gives it, and hands what it captures to the back end's page events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parvolet/browser/chromium/devtools_pipe.h"

namespace parvolet::browser::chromium {

// The page as the back end drives it, read by its capture.
struct PageView {
    int width = 1280;
    int height = 720;
    // The browser's window of the page, its target and the session attached to it.
    int64_t windowId = 0;
    std::string targetId;
    std::string session;
    // The page's navigation has committed.
    bool navigated = false;
    // The page's capture has ended as a failed load.
    bool failed = false;
};

// What a capture may ask of the back end that drives the browser.
class BrowserLink {
  public:
    // Sends a DevTools command and waits for its answer, handing on what comes meanwhile;
    // nothing after an ERROR line (or an interrupt).
    virtual std::optional<Json> call(const std::string& method, const Json& params,
                                     const std::string& sessionId) = 0;
    // Sends a command without waiting for its answer; its id.
    virtual int64_t send(const std::string& method, const Json& params,
                         const std::string& sessionId = "") = 0;
    // Waits up to `waitMs` for messages and hands each on.
    virtual void poll(int waitMs) = 0;
    // The browser has closed its end of the pipe.
    virtual bool closed() const = 0;
    // Asked when a wait for the browser (`waitingFor`) has run out of time: true when its
    // processes have been at work meanwhile, so that the wait may go on (a loaded machine);
    // false, after an ERROR line that says what it waits in, when it is stuck.
    virtual bool stillWorking(const std::string& waitingFor) = 0;
    virtual bool interrupted() const = 0;
    // Ends the page's capture as a failed load of the page.
    virtual void failPage(const std::string& reason) = 0;

  protected:
    ~BrowserLink() = default;
};

class PageCapture {
  public:
    virtual ~PageCapture() = default;

    // How the browser runs for this capture, for the log ("headless", "private X display :N").
    virtual std::string description() const = 0;
    // The browser's switches and environment that make it draw and play for this capture.
    virtual void addSwitches(std::vector<std::string>& args) const = 0;
    virtual void addEnvironment(std::vector<std::string>& environment) const = 0;
    // Attaches to a page of the browser, the one to capture: its session id, with its target in
    // `targetId`, or empty.
    virtual std::string openPage(std::string& targetId) = 0;
    // Starts the capture of the page, made and sized, before its navigation; false when the
    // page cannot be captured.
    virtual bool start() = 0;
    // Hands the newest picture of the page not handed out yet to the back end's paint event.
    virtual void deliverPicture() = 0;
    // A message of the browser's; true when it was the capture's alone.
    virtual bool onMessage(const Json& message) = 0;
    // The page's view has been given its size.
    virtual void onViewportSize() {}
    // Ends what must end before the browser does.
    virtual void stopBeforeBrowser() {}
    // The private X display the browser draws on (":N"), empty when none.
    virtual std::string displayName() const { return ""; }
};

}  // namespace parvolet::browser::chromium
