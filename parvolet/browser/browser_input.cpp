// BrowserInput: the start of the back end, the page's loads and reloads, the pull of its sound
// and the small StreamInput operations; the packets are BrowserPackets'.
#include "parvolet/browser/browser_input.h"

#include <utility>

#include "parvolet/console_log.h"

namespace parvolet::browser {

// The packets member is declared last, so this->context and this->clock are already set when it is
// built; the moved-from parameters must not be read here. Its picture callback reads capturing()
// on each call, so it does nothing until tryInitializeCEF finds a capturing back end.
BrowserInput::BrowserInput(const HLSConfig& config, std::shared_ptr<FFmpegContext> context,
                           BackendMaker makeBackend, std::shared_ptr<Clock> clock)
    : context(std::move(context)),
      config(config),
      makeBackend(std::move(makeBackend)),
      clock(std::move(clock)),
      packets(config, this->context, this->clock, [this] {
          if (CapturingBackend* page = capturing()) page->deliverPicture();
      }) {
    // Without a maker, the default builds the real back end from a copy of the config and the
    // shared context.
    if (!this->makeBackend) {
        this->makeBackend = [config, context = this->context](InterruptCheck interrupted) {
            return createBrowserBackend(config, context, std::move(interrupted));
        };
    }
}

BrowserInput::~BrowserInput() {
    close();
}

std::string BrowserInput::getTypeName() {
    return backend ? std::string("Browser (") + backend->getName() + ")" : "Browser";
}

bool BrowserInput::setResetCallback(std::function<bool()> callback) {
    resetCallback = std::move(callback);
    return true;
}

void BrowserInput::setInterruptCallback(std::function<bool()> callback) {
    interruptCallback = std::move(callback);
}

// Encoders come before the engine: a missing picture encoder returns false before any page is
// asked for. An interrupted start leaves failed unset, so open still answers true.
bool BrowserInput::open(const std::string& uri) {
    ConsoleLog::info("Opening browser input: " + uri);
    ConsoleLog::info("Browser resolution: " + std::to_string(config.width) + "x" +
                     std::to_string(config.height) + " @ " + std::to_string(config.fps) + "fps");
    url = uri;
    if (!packets.open()) return false;
    opened = true;
    running.store(true);
    ConsoleLog::info("Browser input opened - initializing CEF directly");
    tryInitializeCEF();
    // A page that never comes would keep the run waiting for ever. (The start of the engine has
    // said why.)
    return !failed;
}

bool BrowserInput::stopWithError(const std::string& message) {
    ConsoleLog::error(message);
    failed = true;
    return false;
}

// The time is read once, so every step of this call judges the same instant.
bool BrowserInput::readPacket(AVPacket* packet) {
    if (!opened || !running.load()) return false;
    const int64_t nowMs = clock->nowMs();
    CapturingBackend* page = capturing();
    // Before a start attempt, or without a back end, only the packets run; they wait 2 ms while no
    // picture exists.
    if (cefInitAttempted.load() && backend) {
        backend->doMessageLoopWork();
        // Sound that has come is placed before the late fill runs, so that it is not replaced by
        // silence first.
        pullAudio();
        packets.fillLateSound(nowMs);
        if (page != nullptr) {
            if (page->hasLoadFailed())
                return stopWithError("Browser failed to load page - stopping");
            if (page->takePageReloaded() && !handleReload()) return false;
        }
        if (firstLoadOverdue(nowMs)) return false;
    }
    // An empty packet with true means waiting; false comes only when a picture could not be
    // encoded, which ends the stream.
    if (packets.readPacket(packet, nowMs)) {
        if (!firstPictureEncoded && packets.hasStarted()) {
            firstPictureEncoded = true;
            ConsoleLog::step("first segment (the first picture is encoded; its segment follows)");
        }
        return true;
    }
    failed = true;
    return false;
}

// The arrival is latched: once any sign of the page has been seen, the limit is never checked
// again. The message names the limit in seconds when it is whole, e.g. 30000 gives "30 s" and 2500
// gives "2500 ms".
bool BrowserInput::firstLoadOverdue(int64_t nowMs) {
    // A server that takes the request and never answers would keep the run waiting for ever. A
    // page that has come is kept even when an image or a script of it never loads.
    if (!pageArrived) {
        CapturingBackend* page = capturing();
        pageArrived = backend->isPageLoaded() || (page != nullptr && page->hasPageArrived()) ||
                      packets.pictureReceived();
        if (pageArrived) ConsoleLog::step("first picture (waiting for the page's first picture)");
    }
    const int64_t limit = config.firstLoadLimitMs;
    if (pageArrived || nowMs - loadRequestedMs < limit) return false;
    stopWithError(
        "Page did not arrive within " +
        (limit % 1000 == 0 ? std::to_string(limit / 1000) + " s" : std::to_string(limit) + " ms") +
        " - stopping: " + url);
    return true;
}

// The output starts its next part before the encoders are rebuilt; an unset callback counts as
// success.
bool BrowserInput::handleReload() {
    ConsoleLog::info("Page reload detected - resetting muxer and encoders");
    if (resetCallback && !resetCallback()) {
        return stopWithError("Failed to reset output muxer on page reload");
    }
    if (!packets.recreateEncoders())
        return stopWithError("Failed to reset encoders on page reload");
    ConsoleLog::info("Page reload handling complete");
    return true;
}

// The closing packets are made at most once; later calls only take from the queue, which answers
// false once empty. A run that failed or never encoded a picture gets no closing packets.
bool BrowserInput::readClosingPacket(AVPacket* packet) {
    if (!closingMade) {
        closingMade = true;
        if (opened && !failed && packets.hasStarted()) {
            // The page's newest sound first.
            if (backend) {
                backend->doMessageLoopWork();
                pullAudio();
            }
            if (!packets.makeClosingPackets()) failed = true;
        }
    }
    return packets.takeClosingPacket(packet);
}

// The detection is logged once per input; empty batches are dropped before they reach the packets.
void BrowserInput::pullAudio() {
    CapturingBackend* page = capturing();
    if (page == nullptr) return;
    if (!audioDetected && page->isAudioActive()) {
        audioDetected = true;
        ConsoleLog::info("Audio stream detected from CEF");
    }
    if (!page->hasAudioData()) return;
    CapturingBackend::AudioBatch batch = page->takeAudioSamples();
    if (batch.samples.empty()) return;
    packets.addSound(std::move(batch));
}

// The start is tried once per input: every path, interrupted or failed, sets cefInitAttempted.
void BrowserInput::tryInitializeCEF() {
    if (cefInitAttempted.load() || url.empty()) return;
    // An interrupted start is no failure: the run ends at its first look at the interrupt.
    const auto interrupted = [this] {
        if (!isInterrupted()) return false;
        ConsoleLog::info("Browser start interrupted");
        cefInitAttempted.store(true);
        return true;
    };
    // Interruption is checked again after the maker returns null, since its waits end early on an
    // interrupt.
    if (interrupted()) return;
    ConsoleLog::info("Initializing CEF browser backend...");
    backend = makeBackend([this] { return isInterrupted(); });
    if (!backend && interrupted()) return;
    if (!backend) {
        ConsoleLog::error("Failed to create browser backend");
        cefInitAttempted.store(true);
        failed = true;
        return;
    }
    // Null when the back end lacks the shared page events: JavaScript control, sound, reloads and
    // load failures are then skipped.
    capturingBackend = dynamic_cast<CapturingBackend*>(backend.get());
    ConsoleLog::info(std::string("Using browser backend: ") + backend->getName());
    backend->setViewportSize(config.width, config.height);
    // The callback runs inside doMessageLoopWork or the picture request, on this thread.
    backend->setFrameCallback([this](const uint8_t* pixels, int width, int height) {
        packets.onFrame(pixels, width, height);
    });
    if (CapturingBackend* page = capturing()) {
        page->setJavascriptEnabled(config.enableJavaScript);
        if (!config.enableJavaScript) {
            ConsoleLog::info("JavaScript injection disabled (--no-js flag)");
        }
    }
    ConsoleLog::info("Loading URL: " + url);
    const bool loading = backend->loadURL(url);
    // The engine's own set-up before it asks for the page does not count.
    loadRequestedMs = clock->nowMs();
    if (loading) {
        ConsoleLog::step("page load (waiting for the page to arrive)");
        ConsoleLog::info("CEF initialized successfully");
    } else if (!interrupted()) {
        ConsoleLog::error("Failed to load URL in browser");
        failed = true;
    }
    cefInitAttempted.store(true);
}

// The capturing pointer aims into the back end, so it is cleared with it; the destructor relies on
// close doing nothing a second time.
void BrowserInput::close() {
    if (!opened) return;
    running.store(false);
    if (backend) {
        backend->shutdown();
        capturingBackend = nullptr;
        backend.reset();
    }
    packets.close();
    opened = false;
    ConsoleLog::info("Browser input closed");
}

}  // namespace parvolet::browser
