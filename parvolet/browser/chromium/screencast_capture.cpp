/*
 * Captures a page from a headless browser over the DevTools protocol: pictures come as JPEG
 * screencast frames, and sound comes from a helper tab that captures the page's tab. start opens
 * the helper, waits for its report, then starts the screencast. onMessage takes every protocol
 * event: it keeps only the newest picture, serves the helper page's request, and passes the
 * helper's binding calls to onAudioMessage. deliverPicture, called when a picture is wanted,
 * answers the held frames and decodes the newest one. The audio state, the stream's format and the
 * held frames are shared between these calls.
 */
#include "parvolet/browser/chromium/screencast_capture.h"

#include <cstring>
#include <utility>

#include "parvolet/browser/chromium/tab_audio_message.h"
#include "parvolet/browser/chromium/tab_audio_script.h"
#include "parvolet/console_log.h"
#include "parvolet/hls_config.h"

namespace parvolet::browser::chromium {

namespace {

// The helper page that captures the page tab's sound is served by the back end itself: an
// https address makes it a secure context, where tab capture is allowed.
constexpr const char* helperUrl = "https://parvolet-audio.invalid/";
// The binding the helper script calls. onMessage matches binding calls by this name and ignores
// calls under any other name.
constexpr const char* bindingName = "parvoletAudio";

// Standard base64 with '=' padding. Each group of three input bytes becomes four characters, so
// four bytes of input give eight characters, the last two of them "==".
std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // A short last group is filled with zero bits, and each missing byte turns one trailing output
    // character into '='.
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

std::unique_ptr<ScreencastCapture> ScreencastCapture::create(std::shared_ptr<FFmpegContext> context,
                                                             std::chrono::milliseconds startLimit,
                                                             int quality, BrowserLink& link,
                                                             const PageView& page,
                                                             CapturingBackend& events) {
    auto capture = std::make_unique<ScreencastCapture>(std::move(context), startLimit, quality,
                                                       link, page, events);
    // A capture whose JPEG decoder cannot open is dropped here, before it can be used.
    if (!capture->decoder.open()) return nullptr;
    return capture;
}

// The decoder is given this->context, the member, because the parameter of the same name has
// already been moved into it and is empty by then. The member is declared before decoder, so it is
// already set.
ScreencastCapture::ScreencastCapture(std::shared_ptr<FFmpegContext> context,
                                     std::chrono::milliseconds startLimit, int quality,
                                     BrowserLink& link, const PageView& page,
                                     CapturingBackend& events)
    : context(std::move(context)),
      startLimit(startLimit),
      quality(quality),
      link(link),
      page(page),
      events(events),
      decoder(this->context) {}

void ScreencastCapture::addSwitches(std::vector<std::string>& args) const {
    // Headless only: pictures come from the screencast, not from a window on a display.
    args.push_back("--headless");
}

std::string ScreencastCapture::openTarget(const Json& createParams, std::string& targetId) {
    // The empty session sends these calls on the browser-level connection, not to any page.
    const auto created = link.call("Target.createTarget", createParams, "");
    if (!created) return "";
    // targetId is set even when the attach then fails, so the caller may still hold the target it
    // made.
    targetId = created->value("targetId", std::string());
    // flatten makes the session's messages arrive on the same connection, marked with their
    // sessionId, which onMessage compares against.
    const auto attached =
        link.call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, "");
    return attached ? attached->value("sessionId", std::string()) : "";
}

std::string ScreencastCapture::openPage(std::string& targetId) {
    // The page gets a window of its own; the helper is opened in the background instead.
    return openTarget({{"url", "about:blank"}, {"newWindow", true}}, targetId);
}

bool ScreencastCapture::start() {
    // The result of the sound capture is only logged: the pictures start whether or not the sound
    // did.
    if (startAudioCapture()) ConsoleLog::info("Browser audio muted (capture still active)");
    // The audio wait may have ended because of an interruption; the screencast is then not
    // started.
    if (link.interrupted()) return false;
    // Pictures are asked for at the view's size at most. keepWindowSize deals with pictures that
    // come smaller.
    if (!link.call("Page.startScreencast",
                   {{"format", "jpeg"},
                    {"quality", quality},
                    {"maxWidth", page.width},
                    {"maxHeight", page.height}},
                   page.session)) {
        if (!link.interrupted()) ConsoleLog::error("Failed to start the page's screencast");
        return false;
    }
    return true;
}

bool ScreencastCapture::startAudioCapture() {
    std::string helperTarget;
    // The helper gets a separate background target, so that its messages carry helperSession and
    // can be told apart from the page's.
    helperSession = openTarget({{"url", "about:blank"}, {"background", true}}, helperTarget);
    // Requests to the helper address are held by the browser and answered in onMessage, so no
    // network fetch is made for it.
    const Json pattern = {{"urlPattern", std::string(helperUrl) + "*"}};
    // The order matters: Fetch interception must exist before the navigation it serves, and the
    // binding must be added before the script that calls it runs. Any failing call ends the
    // attempt with an empty or partial helper.
    if (helperSession.empty() ||
        !link.call("Fetch.enable", {{"patterns", Json::array({pattern})}}, helperSession) ||
        !link.call("Runtime.enable", Json::object(), helperSession) ||
        !link.call("Runtime.addBinding", {{"name", bindingName}}, helperSession) ||
        !link.call("Page.navigate", {{"url", helperUrl}}, helperSession) ||
        !link.call("Runtime.evaluate", {{"expression", tabAudioScript()}, {"userGesture", true}},
                   helperSession)) {
        ConsoleLog::warn("Page sound is not captured: the capture page did not start");
        return false;
    }
    // The capture picks the tab by its title, which the page replaces once it loads.
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    // The link is polled in 50 ms steps. Each poll may deliver a binding call that sets audioState
    // through onMessage and onAudioMessage.
    while (audioState.empty() && !link.closed() && !link.interrupted() &&
           std::chrono::steady_clock::now() < deadline) {
        link.poll(50);
    }
    // An interruption returns false without the timeout warning.
    if (link.interrupted()) return false;
    if (audioState.empty()) {
        ConsoleLog::warn("Page sound is not captured: the tab capture did not start in time");
    }
    // "failed" also returns false, but without the timeout warning: onAudioMessage has already
    // logged the reason.
    return audioState == "started";
}

void ScreencastCapture::deliverPicture() {
    // The screencast sends its next pictures once these are answered: answering only when a
    // picture is used keeps the browser from making pictures faster than they are used.
    for (const int64_t frame : unansweredFrames) {
        // Every held frame is answered, including those whose pictures were replaced by newer
        // ones, so the browser goes on sending.
        link.send("Page.screencastFrameAck", {{"sessionId", frame}}, page.session);
    }
    unansweredFrames.clear();
    if (pendingPicture.empty()) return;
    // Of the pictures that arrived since the last one used, only the newest is decoded.
    const std::string picture = std::move(pendingPicture);
    // A moved-from string is left valid but unspecified; clearing it makes the empty check above
    // hold on the next call.
    pendingPicture.clear();
    int pictureWidth = 0;
    int pictureHeight = 0;
    // A picture that fails to decode is dropped without a paint, and the window is not resized for
    // it.
    if (decoder.decodeBase64(picture, decoded, pictureWidth, pictureHeight)) {
        events.onPaint(decoded.data(), pictureWidth, pictureHeight);
        // The check runs on the size of each decoded picture, so the window is resized again as
        // long as pictures come too small.
        keepWindowSize(pictureWidth, pictureHeight);
    }
}

void ScreencastCapture::keepWindowSize(int pictureWidth, int pictureHeight) {
    // Should the browser still take room from the window's contents for a bar of its own, the
    // pictures come smaller: the window is given back the view's size.
    if (pictureWidth >= page.width && pictureHeight >= page.height) return;
    // As often as the private display's window is checked: the same setting.
    static const std::chrono::milliseconds period(HLSConfig{}.windowCheckMs);
    // The resize is sent at most once per period; smaller pictures that come in between are
    // painted as they are.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastResize < period) return;
    lastResize = now;
    // Sent without a session, as a browser-level command for the page's window.
    link.send("Browser.setContentsSize",
              {{"windowId", page.windowId}, {"width", page.width}, {"height", page.height}});
}

bool ScreencastCapture::onMessage(const Json& message) {
    // Messages with an id are answers to calls and are left to the link; only events are handled
    // here.
    if (message.contains("id")) return false;
    const std::string method = message.value("method", std::string());
    const std::string session = message.value("sessionId", std::string());
    // Messages without params are still matched by method and session; the params lookups then
    // give their defaults.
    const Json& params = memberOf(message, "params");
    if (method == "Page.screencastFrame" && session == page.session) {
        // The screencast's own frame number, which the answer must carry back. It is not a
        // protocol session.
        const auto frame = params.value("sessionId", int64_t{0});
        // Only the newest picture is kept, but every frame number is kept so that each one is
        // answered in deliverPicture.
        if (page.navigated) {
            pendingPicture = params.value("data", std::string());
            unansweredFrames.push_back(frame);
        } else {
            // Pictures of the blank page from before the navigation are not the page's.
            link.send("Page.screencastFrameAck", {{"sessionId", frame}}, page.session);
        }
        return true;
    }
    // A binding call whose payload is missing or not a string is still taken as handled, so no
    // other handler sees it.
    if (method == "Runtime.bindingCalled" && session == helperSession &&
        params.value("name", std::string()) == bindingName) {
        if (params.contains("payload") && params["payload"].is_string()) {
            onAudioMessage(params["payload"].get_ref<const std::string&>());
        }
        return true;
    }
    if (method == "Fetch.requestPaused" && session == helperSession) {
        // The page body is built once. Fetch.fulfillRequest takes the body in base64, which is why
        // it is encoded here.
        static const std::string helperPage =
            base64("<!doctype html><title>parvolet audio</title>");
        // The answer carries the paused request's id, so the browser completes that same
        // navigation with this page.
        link.send(
            "Fetch.fulfillRequest",
            {{"requestId", params.value("requestId", std::string())},
             {"responseCode", 200},
             {"responseHeaders", Json::array({{{"name", "Content-Type"}, {"value", "text/html"}}})},
             {"body", helperPage}},
            helperSession);
        return true;
    }
    return false;
}

void ScreencastCapture::onAudioMessage(const std::string& payload) {
    // Payloads that do not parse are dropped without a log.
    const auto message = parseTabAudioMessage(payload);
    if (!message) return;
    switch (message->kind) {
        case TabAudioMessage::Kind::Started:
            audioState = "started";
            ConsoleLog::info("Page audio capture started");
            return;
        case TabAudioMessage::Kind::Failed:
            // A failure after the start is a break in a running stream and goes to events. Before
            // the start, it is only logged.
            if (audioState == "started") {
                events.onAudioStreamError(std::string(message->text));
            } else {
                ConsoleLog::warn("Page sound is not captured: " + std::string(message->text));
            }
            audioState = "failed";
            return;
        case TabAudioMessage::Kind::Sound:
        case TabAudioMessage::Kind::Silence: break;
    }
    // For example, 2 channels of 480 frames give 2 × 480 × 4 = 3840 bytes.
    const size_t bytes = message->sampleBytes();
    // The buffer is value-initialised, so a silence message goes on with these all-zero samples.
    // The decoded count must equal bytes exactly, or the sound stretch is dropped.
    std::vector<uint8_t> samples(bytes + 4);
    // The samples end the payload, whose end is the string's: the decoder reads to it.
    if (message->kind == TabAudioMessage::Kind::Sound &&
        context->av_base64_decode(samples.data(), message->text.data(),
                                  static_cast<int>(samples.size())) != static_cast<int>(bytes)) {
        return;
    }
    // The format starts at 0 channels and 0 Hz, so the first valid stretch always reports a stream
    // start. Any later change of channels or rate reports it again.
    if (message->channels != audioChannels || message->rate != audioRate) {
        audioChannels = message->channels;
        audioRate = message->rate;
        events.onAudioStreamStarted(audioChannels, audioRate, message->frames);
    }
    // The floats are copied out so that each plane pointer is aligned for float.
    audioPlanes.resize(bytes / sizeof(float));
    std::memcpy(audioPlanes.data(), samples.data(), bytes);
    std::vector<const float*> planes;
    // The planes lie one after another: with 480 frames, channel 1 starts at float 480.
    for (int c = 0; c < message->channels; ++c) {
        planes.push_back(audioPlanes.data() + static_cast<size_t>(c) * message->frames);
    }
    // Microseconds become milliseconds, truncated: 1 500 900 µs becomes 1500 ms.
    events.onAudioPacket(planes.data(), message->frames, message->timeUs / 1000);
}

}  // namespace parvolet::browser::chromium
