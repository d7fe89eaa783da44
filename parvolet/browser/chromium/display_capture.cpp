#include "parvolet/browser/chromium/display_capture.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "parvolet/console_log.h"
#include "platform/linux/process/namespaces.h"

namespace parvolet::browser::chromium {

std::unique_ptr<DisplayCapture> DisplayCapture::start(const DisplayCaptureOptions& options,
                                                      BrowserLink& link, const PageView& page,
                                                      CapturingBackend& events) {
    if (options.xServer.empty()) return nullptr;
    auto capture = std::make_unique<DisplayCapture>(link, page, events);
    capture->startLimit = options.startLimit;
    capture->barsRoom = options.barsRoom;
    capture->windowCheckPeriod = options.windowCheckPeriod;
    // The browser hands its pictures to the display in System V shared memory segments that
    // every user of the machine may read and write: the display, the sound server and the
    // browser get an IPC namespace of their own, where nobody else sees them. Where none can be
    // made, that is said once the display has started (else the screencast gives the pictures).
    std::string ipcFailure;
    if (auto entered = platform::process::enterOwnIpcNamespace(); entered) {
        capture->ownIpc = true;
    } else {
        ipcFailure = entered.error().text();
    }
    const auto headless = [&options](const std::string& reason) {
        if (!options.interrupted || !options.interrupted()) {
            ConsoleLog::warn("Page pictures come from the browser's screencast: " + reason);
        }
        return nullptr;
    };
    // The page's sound comes from a sound server of the run's own: a capture of the page's tab
    // would frame the window's view of the page in blue and put a bar over it.
    const std::string soundFolder = options.runtimeDir + "/sound";
    if (::mkdir(soundFolder.c_str(), 0700) != 0) return headless("cannot make " + soundFolder);
    PageSoundOptions soundOptions = options.sound;
    soundOptions.folder = soundFolder;
    soundOptions.environment = options.environment;
    soundOptions.startLimit = options.startLimit;
    soundOptions.interrupted = options.interrupted;
    CapturingBackend* target = &events;
    soundOptions.onStarted = [target](int channels, int rate, int frames) {
        target->onAudioStreamStarted(channels, rate, frames);
    };
    soundOptions.onPacket = [target](const float* const* planes, int frames, int64_t pts) {
        target->onAudioPacket(planes, frames, pts);
    };
    auto sound = PageSound::start(std::move(soundOptions));
    if (!sound) return headless(sound.error().text());
    platform::x11::DisplayOptions displayOptions;
    displayOptions.program = options.xServer;
    displayOptions.width = page.width;
    displayOptions.height = page.height + options.barsRoom;
    displayOptions.authFile = options.homeDir + "/.Xauthority";
    displayOptions.startLimit = options.startLimit;
    displayOptions.interrupted = options.interrupted;
    auto started = platform::x11::PrivateDisplay::start(displayOptions);
    if (!started) return headless(started.error().text());
    auto connected =
        platform::x11::ScreenGrabber::connect((*started)->name(), (*started)->cookie());
    if (!connected) return headless(connected.error().text());
    capture->display = std::move(*started);
    capture->grabber = std::move(*connected);
    capture->pageSound = std::move(*sound);
    if (!capture->ownIpc) {
        ConsoleLog::warn(
            "The browser's pictures go to its display over the socket, which is slower: " +
            ipcFailure);
    }
    ConsoleLog::info("Private X display " + capture->display->name() + " started (" +
                     std::to_string(displayOptions.width) + "x" +
                     std::to_string(displayOptions.height) + ")");
    return capture;
}

DisplayCapture::DisplayCapture(BrowserLink& link, const PageView& page, CapturingBackend& events)
    : link(link), page(page), events(events) {}

std::string DisplayCapture::description() const {
    return "private X display " + display->name();
}

void DisplayCapture::addSwitches(std::vector<std::string>& args) const {
    // One window on the private display, the page's: opened at the start, since a browser with
    // no window left quits, and it might quit before it was asked to open one.
    args.insert(args.end(), {"--ozone-platform=x11", "--window-position=0,0", "about:blank"});
    // Without IPC of the run's own, its pictures reach the display over the socket.
    if (!ownIpc) args.push_back("--no-xshm");
}

void DisplayCapture::addEnvironment(std::vector<std::string>& environment) const {
    environment.push_back("DISPLAY=" + display->name());
    environment.push_back("XAUTHORITY=" + display->authFile());
    environment.push_back("PULSE_SERVER=" + pageSound->serverAddress());
}

std::string DisplayCapture::openPage(std::string& targetId) {
    // The browser opens its first window while it starts: on a busy machine after its first
    // answers.
    auto deadline = std::chrono::steady_clock::now() + startLimit;
    while (!link.closed() && !link.interrupted()) {
        // A browser still at work on its start may take longer than the limit.
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!link.stillWorking("its window")) break;
            deadline = std::chrono::steady_clock::now() + startLimit;
        }
        const auto targets = link.call("Target.getTargets", Json::object(), "");
        if (!targets) return "";
        const Json& infos = memberOf(*targets, "targetInfos");
        for (const Json& info : infos.is_array() ? infos : Json::array()) {
            if (info.value("type", std::string()) != "page") continue;
            targetId = info.value("targetId", std::string());
            const auto attached =
                link.call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, "");
            return attached ? attached->value("sessionId", std::string()) : "";
        }
        link.poll(50);
    }
    if (!link.interrupted() && !link.closed()) ConsoleLog::error("Chromium opened no window");
    return "";
}

bool DisplayCapture::start() {
    ConsoleLog::info("Page audio capture started");
    // The page's view lies below the window's own bars.
    const auto bounds = link.call("Browser.getWindowBounds", {{"windowId", page.windowId}}, "");
    if (!bounds) return false;
    onWindowBounds(*bounds);
    lastWindowCheck = std::chrono::steady_clock::now();
    // The page's first paint says when the window shows it.
    if (!link.call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, page.session)) {
        return false;
    }
    return !link.interrupted();
}

void DisplayCapture::deliverPicture() {
    // What the window shows before the page has painted is the document before it (a blank
    // one, white), which on a busy machine stays for seconds after the navigation committed.
    if (!page.navigated || !pagePainted || viewTop < 0 || page.failed) return;
    checkWindow();
    auto picture = grabber->grab(viewLeft, viewTop, page.width, page.height);
    if (!picture) {
        link.failPage("the browser's display cannot be read: " + picture.error().text());
        return;
    }
    events.onPaint(picture->pixels, picture->width, picture->height);
}

void DisplayCapture::checkWindow() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastWindowCheck < windowCheckPeriod || boundsCallId >= 0) return;
    lastWindowCheck = now;
    // Bars the browser adds over the page later (a notice) take rows from the contents until
    // the window is made taller again; the contents always end at the window's bottom.
    link.send("Browser.setContentsSize",
              {{"windowId", page.windowId}, {"width", page.width}, {"height", page.height}});
    boundsCallId = link.send("Browser.getWindowBounds", {{"windowId", page.windowId}});
}

void DisplayCapture::onWindowBounds(const Json& result) {
    const Json& bounds = memberOf(result, "bounds");
    if (!bounds.is_object()) return;
    const int left = bounds.value("left", 0);
    const int top = bounds.value("top", 0);
    const int windowWidth = bounds.value("width", 0);
    const int windowHeight = bounds.value("height", 0);
    if (windowWidth <= 0 || windowHeight <= 0) return;
    viewLeft = left + std::max(windowWidth - page.width, 0) / 2;
    viewTop = top + std::max(windowHeight - page.height, 0);
}

bool DisplayCapture::onMessage(const Json& message) {
    if (message.contains("id")) {
        if (message["id"] != boundsCallId || boundsCallId < 0) return false;
        boundsCallId = -1;
        if (message.contains("result")) onWindowBounds(message["result"]);
        return true;
    }
    const std::string method = message.value("method", std::string());
    const std::string session = message.value("sessionId", std::string());
    const Json& params = memberOf(message, "params");
    if (method == "Page.lifecycleEvent" && session == page.session &&
        params.value("frameId", std::string()) == page.targetId) {
        // A reload's document starts unpainted; the one before shows until it paints.
        const std::string name = params.value("name", std::string());
        if (name == "init") pagePainted = false;
        if (name == "firstPaint" || name == "firstContentfulPaint") pagePainted = true;
        return true;
    }
    // A page that paints nothing of its own shows from its load on; the back end hears of the
    // load too.
    if (method == "Page.loadEventFired" && session == page.session && page.navigated) {
        pagePainted = true;
    }
    return false;
}

void DisplayCapture::onViewportSize() {
    if (page.width > display->width() || page.height + barsRoom > display->height()) {
        ConsoleLog::warn("The private X display's screen is " + std::to_string(display->width()) +
                         "x" + std::to_string(display->height()) +
                         ": the page's pictures are cut to it");
    }
}

void DisplayCapture::stopBeforeBrowser() {
    // The sound's recorder and server end before the browser. While they still ran, a busy core
    // let the collection of the browser's processes stall in the kernel for seconds, once for
    // minutes.
    pageSound.reset();
}

}  // namespace parvolet::browser::chromium
