#include "parvolet/browser/chromium/chromium_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/random.h"
#include "parvolet/browser/chromium/display_capture.h"
#include "parvolet/browser/chromium/screencast_capture.h"
#include "parvolet/console_log.h"
#include "platform/linux/process/namespaces.h"

namespace parvolet::browser {

std::unique_ptr<BrowserBackend> createBrowserBackend(const HLSConfig& config,
                                                     std::shared_ptr<FFmpegContext> context,
                                                     InterruptCheck interrupted) {
    ConsoleLog::info("Using Chromium backend (DevTools)...");
    auto backend = chromium::ChromiumBackend::create(std::move(context), config, interrupted);
    if (!backend && interrupted && interrupted()) {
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

// What Chromium adds to its temporary folder's path for its socket,
// "/org.chromium.Chromium.XXXXXX/SingletonSocket", and the longest path a socket may have.
constexpr size_t chromiumTemporaryPath = 45;
constexpr size_t maxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

}  // namespace

std::unique_ptr<ChromiumBackend> ChromiumBackend::create(std::shared_ptr<FFmpegContext> context,
                                                         const HLSConfig& config,
                                                         InterruptCheck interrupted) {
    auto backend =
        std::make_unique<ChromiumBackend>(std::move(context), config, std::move(interrupted));
    if (!backend->initialize()) return nullptr;
    return backend;
}

ChromiumBackend::ChromiumBackend(std::shared_ptr<FFmpegContext> context, const HLSConfig& config,
                                 InterruptCheck interrupted)
    : CapturingBackend(config.bufferedSoundSeconds),
      context(std::move(context)),
      config(config),
      callLimit(config.devToolsCallLimitMs),
      interruptCheck(std::move(interrupted)) {}

ChromiumBackend::~ChromiumBackend() {
    shutdown();
}

std::optional<Json> ChromiumBackend::call(const std::string& method, const Json& params,
                                          const std::string& sessionId) {
    std::string error;
    if (progress) progress->lookIfOlderThan(callLimit);
    auto result = pipe->call(
        method, params, sessionId, callLimit, [this](const Json& message) { dispatch(message); },
        error, [this, &method] { return stillWorking("its answer to " + method); });
    // An interrupted call is no failure of the browser's.
    if (!result && !pipe->interrupted()) ConsoleLog::error("Chromium: " + error);
    return result;
}

bool ChromiumBackend::stillWorking(const std::string& waitingFor) {
    if (!browser || !progress || isInterrupted()) return false;
    // A browser that waits for something that never comes uses next to none of a core; one
    // starved by a loaded machine gets a share of it all the same.
    constexpr double workingShare = 0.01;
    double used = 0;
    double seconds = 0;
    const bool working = progress->workedSinceLook(workingShare, used, seconds);
    // A look taken only a moment ago (a call made meanwhile started a new one) tells too little:
    // the next limit judges.
    if (seconds * 2000 < static_cast<double>(callLimit.count())) return true;
    char cpu[96];
    std::snprintf(cpu, sizeof cpu, "its processes used %.2f s of CPU in the last %.1f s", used,
                  seconds);
    if (working) {
        ConsoleLog::warn("Chromium is slow (a loaded machine?): still waiting for " + waitingFor +
                         ", since " + cpu);
        return true;
    }
    const std::string state = waitingIn(browser->pid());
    const std::string lastWords = browserWords.lastLine();
    ConsoleLog::error("Chromium is stuck: no sign of " + waitingFor + ", and " + cpu +
                      (state.empty() ? "" : "; its main process is " + state) +
                      (lastWords.empty() ? "" : "; its last line on standard error: " + lastWords));
    return false;
}

int64_t ChromiumBackend::send(const std::string& method, const Json& params,
                              const std::string& sessionId) {
    return pipe->send(method, params, sessionId);
}

void ChromiumBackend::poll(int waitMs) {
    pipe->poll([this](const Json& message) { dispatch(message); }, waitMs);
}

bool ChromiumBackend::initialize() {
    if (initialized) return true;
    ConsoleLog::info("Initializing Chromium backend...");
    if (!startBrowser()) {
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
    if (::access(config.chromium.c_str(), X_OK) != 0) {
        browserProgramFailed("Chromium not found: " + config.chromium, config.chromium);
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
    if (!chooseCapture(environment)) return false;
    capture->addSwitches(args);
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
    capture->addEnvironment(options.environment);
    if (profile->temporaryDir().size() + chromiumTemporaryPath <= maxSocketPath) {
        options.environment.push_back("TMPDIR=" + profile->temporaryDir());
    } else {
        // Then the socket's folder lies beside the profile, which takes it along when it goes.
        ConsoleLog::info("Chromium keeps its own temporary files in " + temporary.string() +
                         ": the run's folder is too long a path for its socket");
    }
    // A run killed outright takes its browser with it.
    options.parentDeathSignal = SIGKILL;
    ConsoleLog::step("browser start (waiting for Chromium to start and open its window)");
    // Chromium's own diagnostics would crowd out parvolet's lines on standard error: only its
    // last line is kept, for a start that gets stuck.
    browser =
        platform::process::Child::start(config.chromium, args, browserWords.sink(), error, options);
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    pipe = std::make_unique<DevToolsPipe>(toBrowser[1], fromBrowser[0], interruptCheck);
    if (!browser) {
        browserProgramFailed("Failed to start Chromium: " + error, config.chromium);
        return false;
    }
    // Its processes are its process group.
    progress = std::make_unique<StartProgress>(browser->pid());
    progress->look();
    ConsoleLog::info("Chromium command line configured (" + capture->description() +
                     ", DevTools pipe)");
    const auto version = call("Browser.getVersion", Json::object(), "");
    if (!version) {
        if (!isInterrupted()) browserProgramFailed("Chromium did not start", config.chromium);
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

bool ChromiumBackend::chooseCapture(const std::vector<std::string>& environment) {
    if (!config.xServer.empty()) {
        ConsoleLog::step("display (starting the private X display and its sound server)");
    }
    DisplayCaptureOptions options;
    options.xServer = config.xServer;
    options.sound.program = config.soundServer;
    options.sound.recorder = config.soundRecorder;
    options.sound.firstSoundLateMs = config.firstSoundLateMs;
    options.sound.sampleRate = config.sampleRate;
    options.sound.channels = config.channels;
    options.startLimit = callLimit;
    options.interrupted = interruptCheck;
    options.runtimeDir = profile->runtimeDir();
    options.homeDir = profile->homeDir();
    options.environment = environment;
    options.barsRoom = config.browserBarsRoom;
    options.windowCheckPeriod = std::chrono::milliseconds(config.windowCheckMs);
    capture = DisplayCapture::start(options, *this, page, *this);
    if (capture) return true;
    if (isInterrupted()) return false;
    capture =
        ScreencastCapture::create(context, callLimit, config.screencastQuality, *this, page, *this);
    return capture != nullptr;
}

void ChromiumBackend::stopBrowser() {
    // Killed, not asked to close: under load a browser takes seconds to close, or to get far
    // enough in its start to be asked, and nothing of its throw-away profile is worth keeping.
    const bool browserStarted = browser != nullptr;
    if (capture) capture->stopBeforeBrowser();
    if (browser) {
        browser->collect();  // its whole process group, helpers and all
        browser.reset();
    }
    // A display ends once nothing draws there any more, in its own time, before what is left
    // of this process's children is killed outright.
    capture.reset();
    // The browser's crash handlers left its group; they came to this process and go now too.
    if (browserStarted) platform::process::collectAdoptedChildren();
    progress.reset();
    pipe.reset();
    profile.reset();
    page.session.clear();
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

bool ChromiumBackend::loadURL(const std::string& address) {
    if (!initialized) {
        ConsoleLog::error("Chromium backend not initialized");
        return false;
    }
    ConsoleLog::info("Loading URL: " + address);
    ConsoleLog::info("Creating Chromium browser for URL: " + address);
    url = address;
    page.session = capture->openPage(page.targetId);
    if (page.session.empty() || !sizeWindow() ||
        !call("Page.enable", Json::object(), page.session) ||
        !call("Emulation.setDeviceMetricsOverride",
              {{"width", page.width},
               {"height", page.height},
               {"deviceScaleFactor", 1},
               {"mobile", false}},
              page.session) ||
        // The tab is picked for sound capture by this title, before the page replaces it.
        !call("Runtime.evaluate", {{"expression", "document.title = " + Json(captureTitle).dump()}},
              page.session)) {
        page.session.clear();
        if (!isInterrupted()) ConsoleLog::error("Failed to create the page in Chromium");
        return false;
    }
    if (!capture->start()) return false;
    navigateId = pipe->send("Page.navigate", {{"url", url}}, page.session);
    ConsoleLog::info("Chromium browser created successfully");
    return true;
}

bool ChromiumBackend::sizeWindow() {
    // The screencast sends pictures of what the window shows, at most at its size: the window's
    // contents get exactly the view's size.
    const auto window = call("Browser.getWindowForTarget", {{"targetId", page.targetId}}, "");
    if (!window) return false;
    page.windowId = window->value("windowId", int64_t{0});
    return call("Browser.setContentsSize",
                {{"windowId", page.windowId}, {"width", page.width}, {"height", page.height}}, "")
        .has_value();
}

void ChromiumBackend::setViewportSize(int newWidth, int newHeight) {
    page.width = newWidth;
    page.height = newHeight;
    ConsoleLog::info("Chromium viewport: " + std::to_string(page.width) + "x" +
                     std::to_string(page.height));
    if (capture) capture->onViewportSize();
    if (!page.session.empty()) {
        sizeWindow();
        pipe->send("Emulation.setDeviceMetricsOverride",
                   {{"width", page.width},
                    {"height", page.height},
                    {"deviceScaleFactor", 1},
                    {"mobile", false}},
                   page.session);
    }
}

void ChromiumBackend::executeScript(const std::string& script) {
    pipe->send("Runtime.evaluate", {{"expression", script}}, page.session);
}

void ChromiumBackend::failLoad(const std::string& reason, const std::string& address) {
    if (page.failed) return;
    page.failed = true;
    onLoadError(address.empty() ? url : address, reason);
}

void ChromiumBackend::onMainFrameNavigated(const Json& frame) {
    // A load that fails shows the browser's error page in place of the address; its load event
    // would then pass for a reload. The first navigation's own answer names its error itself.
    if (!frame.is_object() || frame.contains("parentId") || navigateId >= 0) return;
    const auto unreachable = frame.value("unreachableUrl", std::string());
    if (!unreachable.empty()) {
        failLoad("the page could not be loaded (the browser shows its error page)", unreachable);
    }
}

void ChromiumBackend::doMessageLoopWork() {
    if (!pipe) return;
    pipe->poll([this](const Json& message) { dispatch(message); });
    if (pipe->closed() && !url.empty()) failPage("Chromium exited");
}

void ChromiumBackend::deliverPicture() {
    if (capture) capture->deliverPicture();
}

void ChromiumBackend::dispatch(const Json& message) {
    if (capture && capture->onMessage(message)) return;
    if (message.contains("id")) {
        if (message["id"] != navigateId) return;
        navigateId = -1;
        if (message.contains("error")) {
            failPage(message["error"].value("message", std::string("navigation refused")));
        } else if (const auto text = message["result"].value("errorText", std::string());
                   !text.empty()) {
            failPage(text);
        } else {
            // The navigation has committed: the page's document is answering.
            page.navigated = true;
            onPageArrived();
        }
        return;
    }
    const std::string method = message.value("method", std::string());
    const std::string session = message.value("sessionId", std::string());
    const Json& params = memberOf(message, "params");
    if (method == "Page.frameNavigated" && session == page.session) {
        onMainFrameNavigated(memberOf(params, "frame"));
    } else if (method == "Page.domContentEventFired" && session == page.session && page.navigated) {
        onPageArrived();
    } else if (method == "Page.loadEventFired" && session == page.session) {
        onPageLoaded();
    } else if (method == "Target.targetCreated") {
        const Json& info = memberOf(params, "targetInfo");
        if (info.value("type", std::string()) == "page" &&
            info.value("openerId", std::string()) == page.targetId && !page.targetId.empty()) {
            ConsoleLog::info("Closing a pop-up window: " + info.value("url", std::string()));
            pipe->send("Target.closeTarget", {{"targetId", info.value("targetId", std::string())}});
        }
    } else if (method == "Inspector.targetCrashed" && session == page.session) {
        failPage("the page crashed");
    } else if (method == "Target.detachedFromTarget" &&
               params.value("sessionId", std::string()) == page.session && !page.session.empty()) {
        failPage("the page was closed");
    }
}

}  // namespace chromium
}  // namespace parvolet::browser
