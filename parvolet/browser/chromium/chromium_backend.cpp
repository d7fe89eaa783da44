#include "parvolet/browser/chromium/chromium_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/random.h"
#include "parvolet/browser/chromium/tab_audio_message.h"
#include "parvolet/browser/chromium/tab_audio_script.h"
#include "parvolet/console_log.h"
#include "platform/linux/process/namespaces.h"

namespace parvolet::browser {

std::unique_ptr<BrowserBackend> createBrowserBackend(std::shared_ptr<FFmpegContext> context,
                                                     InterruptCheck interrupted) {
    ConsoleLog::info("Using Chromium backend (DevTools)...");
    auto settings = chromium::ChromiumSettings::fromEnvironment();
    settings.interrupted = std::move(interrupted);
    auto backend = chromium::ChromiumBackend::create(std::move(context), settings);
    if (!backend && settings.interrupted && settings.interrupted()) {
        ConsoleLog::info("Chromium start-up interrupted");
        return nullptr;
    }
    if (!backend) ConsoleLog::error("Chromium backend failed to initialize");
    return backend;
}

namespace chromium {

namespace {

// A browser program that is missing or does not start: its cause, and where the program is
// looked for.
void browserProgramFailed(const std::string& cause, const std::string& program) {
    ConsoleLog::error(cause);
    ConsoleLog::error("Make sure Chromium is installed at " + program +
                      " (or name its program in PARVOLET_CHROMIUM)");
}

// Chromium's switches: the page renders alone, off-screen, with no traffic of its own and no
// prompt, and plays its sound without waiting for a click. (Switches that Chromium no longer
// has, for plug-ins, the PDF viewer, the media cache, geolocation, sensors and phishing
// detection, are not passed.) The browser's own bars stay away too: the notice that the tab is
// being shared, which the sound capture brings up, would take rows from the view and shrink its
// pictures.
const std::vector<std::string> browserSwitches = {
    "--disable-gpu",
    "--disable-infobars",
    "--disable-extensions",
    "--disable-component-update",
    "--disable-background-networking",
    "--disable-hang-monitor",
    "--no-proxy-server",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-sync",
    "--disable-domain-reliability",
    "--disable-breakpad",
    "--metrics-recording-only",
    "--disable-notifications",
    "--disable-speech-api",
    "--disk-cache-size=1048576",
    "--autoplay-policy=no-user-gesture-required",
    "--disable-features=HardwareMediaKeyHandling,WebBluetooth",
};

// The helper page that captures the page tab's sound is served by the back end itself: an
// https address makes it a secure context, where tab capture is allowed.
constexpr const char* helperUrl = "https://parvolet-audio.invalid/";
constexpr const char* bindingName = "parvoletAudio";

// What Chromium adds to its temporary folder's path for its socket,
// "/org.chromium.Chromium.XXXXXX/SingletonSocket", and the longest path a socket may have.
constexpr size_t chromiumTemporaryPath = 45;
constexpr size_t maxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Rows of the private display's screen above the page's view, for the browser's own bars over
// the page (tabs, address, the notice that the tab's sound is captured).
constexpr int browserBarsRoom = 480;
// How often the window is given the view's size again and asked where it lies.
constexpr auto windowCheckPeriod = std::chrono::seconds(1);

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}

}  // namespace

ChromiumSettings ChromiumSettings::fromEnvironment() {
    ChromiumSettings settings;
    if (const char* program = ::getenv("PARVOLET_CHROMIUM"); program != nullptr && *program != 0) {
        settings.program = program;
    }
    if (const char* server = ::getenv("PARVOLET_XVFB"); server != nullptr) {
        settings.xServer = server;
    }
    return settings;
}

std::unique_ptr<ChromiumBackend> ChromiumBackend::create(std::shared_ptr<FFmpegContext> context,
                                                         ChromiumSettings settings) {
    auto backend = std::make_unique<ChromiumBackend>(std::move(context), std::move(settings));
    if (!backend->initialize()) return nullptr;
    return backend;
}

ChromiumBackend::ChromiumBackend(std::shared_ptr<FFmpegContext> context, ChromiumSettings settings)
    : context(std::move(context)), settings(std::move(settings)), decoder(this->context) {}

ChromiumBackend::~ChromiumBackend() {
    shutdown();
}

std::optional<Json> ChromiumBackend::call(const std::string& method, const Json& params,
                                          const std::string& sessionId) {
    std::string error;
    auto result = pipe->call(
        method, params, sessionId, settings.callLimit,
        [this](const Json& message) { dispatch(message); }, error);
    // An interrupted call is no failure of the browser's.
    if (!result && !pipe->interrupted()) ConsoleLog::error("Chromium: " + error);
    return result;
}

bool ChromiumBackend::initialize() {
    if (initialized) return true;
    ConsoleLog::info("Initializing Chromium backend...");
    if (!decoder.open() || !startBrowser()) {
        stopBrowser();
        return false;
    }
    initialized = true;
    ConsoleLog::info("Chromium backend initialized");
    return true;
}

bool ChromiumBackend::startBrowser() {
    ConsoleLog::info("Initializing Chromium...");
    if (isInterrupted()) return false;
    if (::access(settings.program.c_str(), X_OK) != 0) {
        browserProgramFailed("Chromium not found: " + settings.program, settings.program);
        return false;
    }
    std::error_code noTemporaryFolder;
    const auto temporary = std::filesystem::temp_directory_path(noTemporaryFolder);
    std::string error = noTemporaryFolder.message();
    if (!noTemporaryFolder) {
        // Runs that were killed outright could not remove their profiles.
        for (const auto& stale : removeStaleProfileFolders(temporary)) {
            ConsoleLog::info("Removed the Chromium profile of a run that has ended: " + stale);
        }
        profile = ProfileFolder::create(temporary, error);
    }
    if (!profile) {
        ConsoleLog::error("Failed to create a temporary Chromium profile: " + error);
        return false;
    }
    ConsoleLog::info("Running with a temporary profile, removed at shutdown: " + profile->path());
    ConsoleLog::info("Cookies will be auto-accepted via JavaScript");
    const auto titleSuffix = trevanik::randomHex(8);
    if (!titleSuffix) {
        ConsoleLog::error("Failed to draw a random capture title: " + titleSuffix.error().text());
        return false;
    }
    captureTitle = "parvolet-capture-" + std::to_string(::getpid()) + "-" + *titleSuffix;
    std::vector<std::string> args = {"--remote-debugging-pipe",
                                     "--user-data-dir=" + profile->path(),
                                     "--auto-select-tab-capture-source-by-title=" + captureTitle};
    args.insert(args.end(), browserSwitches.begin(), browserSwitches.end());
    const std::string home = profile->homeDir();
    std::vector<std::string> environment = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                            "XDG_CACHE_HOME=" + home + "/.cache",
                                            "XDG_DATA_HOME=" + home + "/.local/share",
                                            "XDG_STATE_HOME=" + home + "/.local/state"};
    if (startDisplay(environment)) {
        // One window on the private display, the page's: opened at the start, since a browser
        // with no window left quits, and it might quit before it was asked to open one.
        args.insert(args.end(), {"--ozone-platform=x11", "--window-position=0,0", "about:blank"});
        // Without IPC of the run's own, its pictures reach the display over the socket.
        if (!ownIpc) args.push_back("--no-xshm");
    } else {
        if (isInterrupted()) return false;
        args.push_back("--headless");
    }
    if (::geteuid() == 0) {
        // Chromium refuses to start as root with its sandbox on. It would then tell of the
        // switch in a bar over the page, whose edge and shadow fall on the page's top rows on
        // the private display; --test-type keeps that bar away.
        ConsoleLog::warn("Running as root: Chromium's sandbox is off");
        args.insert(args.end(), {"--no-sandbox", "--test-type"});
    }
    int toBrowser[2];
    int fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0) {
        ConsoleLog::error("Failed to create the DevTools pipe");
        return false;
    }
    if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
        ::close(toBrowser[0]);
        ::close(toBrowser[1]);
        ConsoleLog::error("Failed to create the DevTools pipe");
        return false;
    }
    // The browser's helpers that outlive their parents come to this process, so that ending the
    // browser can wait until not one of them is left.
    platform::process::becomeSubreaper();
    platform::process::StartOptions options;
    options.descriptors = {toBrowser[0], fromBrowser[1]};
    // Chromium's own temporary files (the shared memory of its processes among them) go into the
    // run's folder and with it, however the browser ends. It keeps a socket in a folder there,
    // and a socket's path holds 107 bytes at most: Chromium stops when the path would be longer.
    // Nothing of the user's is touched either: without these, the browser and its libraries
    // make folders in the user's home (crash reports, caches) and, where no runtime folder is
    // set (root, a service), re-point a link in it at a folder of this run that goes with it.
    options.environment = environment;
    options.environment.push_back("XDG_RUNTIME_DIR=" + profile->runtimeDir());
    if (display) {
        options.environment.push_back("DISPLAY=" + display->name());
        options.environment.push_back("XAUTHORITY=" + display->authFile());
        options.environment.push_back("PULSE_SERVER=" + pageSound->serverAddress());
    }
    if (profile->temporaryDir().size() + chromiumTemporaryPath <= maxSocketPath) {
        options.environment.push_back("TMPDIR=" + profile->temporaryDir());
    } else {
        // Then the socket's folder lies beside the profile, which takes it along when it goes.
        ConsoleLog::info("Chromium keeps its own temporary files in " + temporary.string() +
                         ": the run's folder is too long a path for its socket");
    }
    // A run killed outright takes its browser with it.
    options.parentDeathSignal = SIGKILL;
    // Chromium's own diagnostics would crowd out parvolet's lines on standard error.
    browser = platform::process::Child::start(
        settings.program, args, [](std::string_view) {}, error, options);
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    pipe = std::make_unique<DevToolsPipe>(toBrowser[1], fromBrowser[0], settings.interrupted);
    if (!browser) {
        browserProgramFailed("Failed to start Chromium: " + error, settings.program);
        return false;
    }
    ConsoleLog::info(
        display ? "Chromium command line configured (private X display " + display->name() +
                      ", DevTools pipe)"
                : std::string("Chromium command line configured (headless, DevTools pipe)"));
    const auto version = call("Browser.getVersion", Json::object(), "");
    if (!version) {
        if (!isInterrupted()) browserProgramFailed("Chromium did not start", settings.program);
        return false;
    }
    ConsoleLog::info("Chromium initialized successfully");
    ConsoleLog::info("Chromium version detected:");
    ConsoleLog::info("  Runtime:  " + version->value("product", std::string("unknown")) +
                     " (DevTools protocol " +
                     version->value("protocolVersion", std::string("unknown")) + ")");
    ConsoleLog::info("Chromium version check: OK");
    // Pop-ups announce themselves, so that they can be closed.
    return call("Target.setDiscoverTargets", {{"discover", true}}, "").has_value();
}

bool ChromiumBackend::startDisplay(const std::vector<std::string>& environment) {
    if (settings.xServer.empty()) return false;
    // The browser hands its pictures to the display in System V shared memory segments that
    // every user of the machine may read and write: the display, the sound server and the
    // browser get an IPC namespace of their own, where nobody else sees them.
    if (auto entered = platform::process::enterOwnIpcNamespace(); entered) {
        ownIpc = true;
    } else {
        ConsoleLog::warn(
            "The browser's pictures go to its display over the socket, which is "
            "slower: " +
            entered.error().text());
    }
    const auto headless = [this](const std::string& reason) {
        if (!isInterrupted()) {
            ConsoleLog::warn("Page pictures come from the browser's screencast: " + reason);
        }
        return false;
    };
    // The page's sound comes from a sound server of the run's own: a capture of the page's tab
    // would frame the window's view of the page in blue and put a bar over it.
    const std::string soundFolder = profile->runtimeDir() + "/sound";
    if (::mkdir(soundFolder.c_str(), 0700) != 0) return headless("cannot make " + soundFolder);
    PageSoundOptions soundOptions;
    soundOptions.program = settings.soundServer;
    soundOptions.folder = soundFolder;
    soundOptions.environment = environment;
    soundOptions.startLimit = settings.callLimit;
    soundOptions.interrupted = settings.interrupted;
    soundOptions.onStarted = [this](int channels, int rate, int frames) {
        onAudioStreamStarted(channels, rate, frames);
    };
    soundOptions.onPacket = [this](const float* const* planes, int frames, int64_t pts) {
        onAudioPacket(planes, frames, pts);
    };
    auto sound = PageSound::start(std::move(soundOptions));
    if (!sound) return headless(sound.error().text());
    platform::x11::DisplayOptions options;
    options.program = settings.xServer;
    options.width = width;
    options.height = height + browserBarsRoom;
    options.authFile = profile->homeDir() + "/.Xauthority";
    options.startLimit = settings.callLimit;
    options.interrupted = settings.interrupted;
    auto started = platform::x11::PrivateDisplay::start(options);
    if (!started) return headless(started.error().text());
    auto connected =
        platform::x11::ScreenGrabber::connect((*started)->name(), (*started)->cookie());
    if (!connected) return headless(connected.error().text());
    display = std::move(*started);
    grabber = std::move(*connected);
    pageSound = std::move(*sound);
    ConsoleLog::info("Private X display " + display->name() + " started (" +
                     std::to_string(options.width) + "x" + std::to_string(options.height) + ")");
    return true;
}

void ChromiumBackend::stopBrowser() {
    // Killed, not asked to close: under load a browser takes seconds to close, or to get far
    // enough in its start to be asked, and nothing of its throw-away profile is worth keeping.
    const bool browserStarted = browser != nullptr;
    // The sound's recorder and server end first. While they still ran, a busy core let the
    // collection of the browser's processes stall in the kernel for seconds, once for minutes.
    pageSound.reset();
    if (browser) {
        browser->collect();  // its whole process group, helpers and all
        browser.reset();
    }
    // The display ends once nothing draws there any more, in its own time, before what is left
    // of this process's children is killed outright.
    grabber.reset();
    display.reset();
    // The browser's crash handlers left its group; they came to this process and go now too.
    if (browserStarted) platform::process::collectAdoptedChildren();
    pipe.reset();
    profile.reset();
    pageSession.clear();
    helperSession.clear();
}

void ChromiumBackend::shutdown() {
    if (!initialized) {
        stopBrowser();  // a start that failed half-way
        return;
    }
    ConsoleLog::info("Shutting down Chromium backend...");
    ConsoleLog::info("Shutting down Chromium...");
    stopBrowser();
    initialized = false;
}

std::string ChromiumBackend::openTarget(const Json& createParams, std::string& targetId) {
    const auto created = call("Target.createTarget", createParams, "");
    if (!created) return "";
    targetId = created->value("targetId", std::string());
    const auto attached =
        call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, "");
    return attached ? attached->value("sessionId", std::string()) : "";
}

bool ChromiumBackend::loadURL(const std::string& address) {
    if (!initialized) {
        ConsoleLog::error("Chromium backend not initialized");
        return false;
    }
    ConsoleLog::info("Loading URL: " + address);
    ConsoleLog::info("Creating Chromium browser for URL: " + address);
    url = address;
    pageSession = display ? attachToStartupPage(pageTargetId)
                          : openTarget({{"url", "about:blank"}, {"newWindow", true}}, pageTargetId);
    if (pageSession.empty() || !sizeWindow() || !call("Page.enable", Json::object(), pageSession) ||
        !call("Emulation.setDeviceMetricsOverride",
              {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}},
              pageSession) ||
        // The tab is picked for sound capture by this title, before the page replaces it.
        !call("Runtime.evaluate", {{"expression", "document.title = " + Json(captureTitle).dump()}},
              pageSession)) {
        pageSession.clear();
        if (!isInterrupted()) ConsoleLog::error("Failed to create the page in Chromium");
        return false;
    }
    if (grabber) {
        ConsoleLog::info("Page audio capture started");
        // The page's view lies below the window's own bars.
        const auto bounds = call("Browser.getWindowBounds", {{"windowId", windowId}}, "");
        if (!bounds) return false;
        onWindowBounds(*bounds);
        lastWindowCheck = std::chrono::steady_clock::now();
        // The page's first paint says when the window shows it.
        if (!call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, pageSession)) return false;
    } else if (startAudioCapture()) {
        ConsoleLog::info("Browser audio muted (capture still active)");
    }
    if (isInterrupted()) return false;
    if (!grabber &&
        !call("Page.startScreencast",
              {{"format", "jpeg"}, {"quality", 70}, {"maxWidth", width}, {"maxHeight", height}},
              pageSession)) {
        if (!isInterrupted()) ConsoleLog::error("Failed to start the page's screencast");
        return false;
    }
    navigateId = pipe->send("Page.navigate", {{"url", url}}, pageSession);
    ConsoleLog::info("Chromium browser created successfully");
    return true;
}

std::string ChromiumBackend::attachToStartupPage(std::string& targetId) {
    // The browser opens its first window while it starts: on a busy machine after its first
    // answers.
    const auto deadline = std::chrono::steady_clock::now() + settings.callLimit;
    while (!pipe->closed() && !isInterrupted() && std::chrono::steady_clock::now() < deadline) {
        const auto targets = call("Target.getTargets", Json::object(), "");
        if (!targets) return "";
        const Json& infos = targets->contains("targetInfos") ? (*targets)["targetInfos"] : Json();
        for (const Json& info : infos.is_array() ? infos : Json::array()) {
            if (info.value("type", std::string()) != "page") continue;
            targetId = info.value("targetId", std::string());
            const auto attached =
                call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, "");
            return attached ? attached->value("sessionId", std::string()) : "";
        }
        pipe->poll([this](const Json& message) { dispatch(message); }, 50);
    }
    if (!isInterrupted() && !pipe->closed()) {
        ConsoleLog::error("Chromium opened no window within " +
                          std::to_string(settings.callLimit.count()) + " ms");
    }
    return "";
}

bool ChromiumBackend::sizeWindow() {
    // The screencast sends pictures of what the window shows, at most at its size: the window's
    // contents get exactly the view's size.
    const auto window = call("Browser.getWindowForTarget", {{"targetId", pageTargetId}}, "");
    if (!window) return false;
    windowId = window->value("windowId", int64_t{0});
    return call("Browser.setContentsSize",
                {{"windowId", windowId}, {"width", width}, {"height", height}}, "")
        .has_value();
}

bool ChromiumBackend::startAudioCapture() {
    std::string helperTarget;
    helperSession = openTarget({{"url", "about:blank"}, {"background", true}}, helperTarget);
    const Json pattern = {{"urlPattern", std::string(helperUrl) + "*"}};
    if (helperSession.empty() ||
        !call("Fetch.enable", {{"patterns", Json::array({pattern})}}, helperSession) ||
        !call("Runtime.enable", Json::object(), helperSession) ||
        !call("Runtime.addBinding", {{"name", bindingName}}, helperSession) ||
        !call("Page.navigate", {{"url", helperUrl}}, helperSession) ||
        !call("Runtime.evaluate", {{"expression", tabAudioScript()}, {"userGesture", true}},
              helperSession)) {
        ConsoleLog::warn("Page sound is not captured: the capture page did not start");
        return false;
    }
    // The capture picks the tab by its title, which the page replaces once it loads.
    const auto deadline = std::chrono::steady_clock::now() + settings.callLimit;
    while (audioState.empty() && !pipe->closed() && !isInterrupted() &&
           std::chrono::steady_clock::now() < deadline) {
        pipe->poll([this](const Json& message) { dispatch(message); }, 50);
    }
    if (isInterrupted()) return false;
    if (audioState.empty()) {
        ConsoleLog::warn("Page sound is not captured: the tab capture did not start in time");
    }
    return audioState == "started";
}

void ChromiumBackend::setViewportSize(int newWidth, int newHeight) {
    width = newWidth;
    height = newHeight;
    ConsoleLog::info("Chromium viewport: " + std::to_string(width) + "x" + std::to_string(height));
    if (display && (width > display->width() || height + browserBarsRoom > display->height())) {
        ConsoleLog::warn("The private X display's screen is " + std::to_string(display->width()) +
                         "x" + std::to_string(display->height()) +
                         ": the page's pictures are cut to it");
    }
    if (!pageSession.empty()) {
        sizeWindow();
        pipe->send(
            "Emulation.setDeviceMetricsOverride",
            {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}},
            pageSession);
    }
}

void ChromiumBackend::executeScript(const std::string& script) {
    pipe->send("Runtime.evaluate", {{"expression", script}}, pageSession);
}

void ChromiumBackend::failPage(const std::string& reason, const std::string& address) {
    if (pageFailed) return;
    pageFailed = true;
    onLoadError(address.empty() ? url : address, reason);
}

void ChromiumBackend::onMainFrameNavigated(const Json& frame) {
    // A load that fails shows the browser's error page in place of the address; its load event
    // would then pass for a reload. The first navigation's own answer names its error itself.
    if (!frame.is_object() || frame.contains("parentId") || navigateId >= 0) return;
    const auto unreachable = frame.value("unreachableUrl", std::string());
    if (!unreachable.empty()) {
        failPage("the page could not be loaded (the browser shows its error page)", unreachable);
    }
}

void ChromiumBackend::doMessageLoopWork() {
    if (!pipe) return;
    pipe->poll([this](const Json& message) { dispatch(message); });
    if (pipe->closed() && !url.empty()) failPage("Chromium exited");
}

void ChromiumBackend::deliverPicture() {
    if (grabber) {
        grabPicture();
        return;
    }
    // The screencast sends its next pictures once these are answered: answering only when a
    // picture is used keeps the browser from making pictures faster than they are used.
    for (const int64_t frame : unansweredFrames) {
        pipe->send("Page.screencastFrameAck", {{"sessionId", frame}}, pageSession);
    }
    unansweredFrames.clear();
    if (pendingPicture.empty()) return;
    // Of the pictures that arrived since the last one used, only the newest is decoded.
    const std::string picture = std::move(pendingPicture);
    pendingPicture.clear();
    int pictureWidth = 0;
    int pictureHeight = 0;
    if (decoder.decodeBase64(picture, decoded, pictureWidth, pictureHeight)) {
        onPaint(decoded.data(), pictureWidth, pictureHeight);
        keepWindowSize(pictureWidth, pictureHeight);
    }
}

void ChromiumBackend::grabPicture() {
    // What the window shows before the page has painted is the document before it (a blank
    // one, white), which on a busy machine stays for seconds after the navigation committed.
    if (!navigated || !pagePainted || viewTop < 0 || pageFailed) return;
    checkWindow();
    auto picture = grabber->grab(viewLeft, viewTop, width, height);
    if (!picture) {
        failPage("the browser's display cannot be read: " + picture.error().text());
        return;
    }
    onPaint(picture->pixels, picture->width, picture->height);
}

void ChromiumBackend::checkWindow() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastWindowCheck < windowCheckPeriod || boundsCallId >= 0) return;
    lastWindowCheck = now;
    // Bars the browser adds over the page later (a notice) take rows from the contents until
    // the window is made taller again; the contents always end at the window's bottom.
    pipe->send("Browser.setContentsSize",
               {{"windowId", windowId}, {"width", width}, {"height", height}});
    boundsCallId = pipe->send("Browser.getWindowBounds", {{"windowId", windowId}});
}

void ChromiumBackend::onWindowBounds(const Json& result) {
    const Json& bounds = result.contains("bounds") ? result["bounds"] : Json::object();
    if (!bounds.is_object()) return;
    const int left = bounds.value("left", 0);
    const int top = bounds.value("top", 0);
    const int windowWidth = bounds.value("width", 0);
    const int windowHeight = bounds.value("height", 0);
    if (windowWidth <= 0 || windowHeight <= 0) return;
    viewLeft = left + std::max(windowWidth - width, 0) / 2;
    viewTop = top + std::max(windowHeight - height, 0);
}

void ChromiumBackend::keepWindowSize(int pictureWidth, int pictureHeight) {
    // Should the browser still take room from the window's contents for a bar of its own, the
    // pictures come smaller: the window is given back the view's size.
    if (pictureWidth >= width && pictureHeight >= height) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastResize < std::chrono::seconds(1)) return;
    lastResize = now;
    pipe->send("Browser.setContentsSize",
               {{"windowId", windowId}, {"width", width}, {"height", height}});
}

void ChromiumBackend::dispatch(const Json& message) {
    if (message.contains("id")) {
        if (message["id"] == boundsCallId && boundsCallId >= 0) {
            boundsCallId = -1;
            if (message.contains("result")) onWindowBounds(message["result"]);
            return;
        }
        if (message["id"] != navigateId) return;
        navigateId = -1;
        if (message.contains("error")) {
            failPage(message["error"].value("message", std::string("navigation refused")));
        } else if (const auto text = message["result"].value("errorText", std::string());
                   !text.empty()) {
            failPage(text);
        } else {
            // The navigation has committed: the page's document is answering.
            navigated = true;
            onPageArrived();
        }
        return;
    }
    const std::string method = message.value("method", std::string());
    const std::string session = message.value("sessionId", std::string());
    const Json& params = message.contains("params") ? message["params"] : Json::object();
    if (method == "Page.screencastFrame" && session == pageSession) {
        const auto frame = params.value("sessionId", int64_t{0});
        if (navigated) {
            pendingPicture = params.value("data", std::string());
            unansweredFrames.push_back(frame);
        } else {
            // Pictures of the blank page from before the navigation are not the page's.
            pipe->send("Page.screencastFrameAck", {{"sessionId", frame}}, pageSession);
        }
    } else if (method == "Page.frameNavigated" && session == pageSession) {
        onMainFrameNavigated(params.contains("frame") ? params["frame"] : Json::object());
    } else if (method == "Page.domContentEventFired" && session == pageSession && navigated) {
        onPageArrived();
    } else if (method == "Page.lifecycleEvent" && session == pageSession &&
               params.value("frameId", std::string()) == pageTargetId) {
        // A reload's document starts unpainted; the one before shows until it paints.
        const std::string name = params.value("name", std::string());
        if (name == "init") pagePainted = false;
        if (name == "firstPaint" || name == "firstContentfulPaint") pagePainted = true;
    } else if (method == "Page.loadEventFired" && session == pageSession) {
        // A page that paints nothing of its own shows from its load on.
        if (navigated) pagePainted = true;
        onPageLoaded();
    } else if (method == "Runtime.bindingCalled" && session == helperSession &&
               params.value("name", std::string()) == bindingName) {
        if (params.contains("payload") && params["payload"].is_string()) {
            onAudioMessage(params["payload"].get_ref<const std::string&>());
        }
    } else if (method == "Fetch.requestPaused" && session == helperSession) {
        static const std::string page = base64("<!doctype html><title>parvolet audio</title>");
        pipe->send(
            "Fetch.fulfillRequest",
            {{"requestId", params.value("requestId", std::string())},
             {"responseCode", 200},
             {"responseHeaders", Json::array({{{"name", "Content-Type"}, {"value", "text/html"}}})},
             {"body", page}},
            helperSession);
    } else if (method == "Target.targetCreated") {
        const Json& info = params.contains("targetInfo") ? params["targetInfo"] : Json::object();
        if (info.value("type", std::string()) == "page" &&
            info.value("openerId", std::string()) == pageTargetId && !pageTargetId.empty()) {
            ConsoleLog::info("Closing a pop-up window: " + info.value("url", std::string()));
            pipe->send("Target.closeTarget", {{"targetId", info.value("targetId", std::string())}});
        }
    } else if (method == "Inspector.targetCrashed" && session == pageSession) {
        failPage("the page crashed");
    } else if (method == "Target.detachedFromTarget" &&
               params.value("sessionId", std::string()) == pageSession && !pageSession.empty()) {
        failPage("the page was closed");
    }
}

void ChromiumBackend::onAudioMessage(const std::string& payload) {
    const auto message = parseTabAudioMessage(payload);
    if (!message) return;
    switch (message->kind) {
        case TabAudioMessage::Kind::Started:
            audioState = "started";
            ConsoleLog::info("Page audio capture started");
            return;
        case TabAudioMessage::Kind::Failed:
            if (audioState == "started") {
                onAudioStreamError(std::string(message->text));
            } else {
                ConsoleLog::warn("Page sound is not captured: " + std::string(message->text));
            }
            audioState = "failed";
            return;
        case TabAudioMessage::Kind::Sound:
        case TabAudioMessage::Kind::Silence: break;
    }
    const size_t bytes = message->sampleBytes();
    std::vector<uint8_t> decoded(bytes + 4);
    // The samples end the payload, whose end is the string's: the decoder reads to it.
    if (message->kind == TabAudioMessage::Kind::Sound &&
        context->av_base64_decode(decoded.data(), message->text.data(),
                                  static_cast<int>(decoded.size())) != static_cast<int>(bytes)) {
        return;
    }
    if (message->channels != audioChannels || message->rate != audioRate) {
        audioChannels = message->channels;
        audioRate = message->rate;
        onAudioStreamStarted(audioChannels, audioRate, message->frames);
    }
    audioPlanes.resize(bytes / sizeof(float));
    std::memcpy(audioPlanes.data(), decoded.data(), bytes);
    std::vector<const float*> planes;
    for (int c = 0; c < message->channels; ++c) {
        planes.push_back(audioPlanes.data() + static_cast<size_t>(c) * message->frames);
    }
    onAudioPacket(planes.data(), message->frames, message->timeUs / 1000);
}

}  // namespace chromium
}  // namespace parvolet::browser
