/*
 * The engine-independent half of a browser back end. Paints go straight through to the frame
 * callback under frameMutex. Sound packets are interleaved into one growing buffer under
 * audioMutex, and load events set the atomic page flags. onAudioStreamStarted must come before
 * packets, because onAudioPacket drops everything while audioActive is false; takeAudioSamples
 * moves the buffer out and leaves it empty. A load failure latches: after onLoadError, neither an
 * arrival nor a load is recorded and no script runs.
 */
#include "parvolet/browser/capturing_backend.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "parvolet/browser/injected_scripts.h"
#include "parvolet/console_log.h"

namespace parvolet::browser {

void CapturingBackend::setFrameCallback(FrameCallback callback) {
    std::lock_guard lock(frameMutex);
    frameCallback = std::move(callback);
}

// A paint whose width or height is zero or negative reaches the callback with a null buffer, so
// the callback has to check for it.
void CapturingBackend::onPaint(const uint8_t* buffer, int width, int height) {
    std::lock_guard lock(frameMutex);
    // The owner copies what it keeps inside the call: the engine's buffer is valid only then.
    if (frameCallback) frameCallback(width > 0 && height > 0 ? buffer : nullptr, width, height);
}

void CapturingBackend::onAudioStreamStarted(int channels, int sampleRate, int framesPerBuffer) {
    ConsoleLog::info("Audio stream started: " + std::to_string(channels) + " channels, " +
                     std::to_string(sampleRate) + " Hz, " + std::to_string(framesPerBuffer) +
                     " frames/buffer");
    std::lock_guard lock(audioMutex);
    // Samples still waiting keep their meaning only in the format they were made in.
    if (!audioSamples.empty() && (channels != audioChannels || sampleRate != audioSampleRate)) {
        ConsoleLog::info("Dropped " + std::to_string(audioSamples.size()) +
                         " samples of the previous audio stream (another format)");
        audioSamples.clear();
    }
    audioChannels = channels;
    audioSampleRate = sampleRate;
    // The new stream's first packet sets the clock rather than being measured against where the
    // previous stream ended.
    expectedPacketUs = -1;
    audioActive.store(true);
    if (channels > 0 && sampleRate > 0) {
        // For example, 2 channels at 48000 Hz with 10 buffered seconds reserves 960000 floats.
        audioSamples.reserve(static_cast<size_t>(channels) * sampleRate * maxBufferedSeconds);
    }
    ConsoleLog::info("Audio capture started: " + std::to_string(channels) + " channels @ " +
                     std::to_string(sampleRate) + " Hz");
}

void CapturingBackend::onAudioPacket(const float* const* planes, int frames, int64_t pts) {
    if (!audioActive.load()) return;
    std::lock_guard lock(audioMutex);
    const int channels = audioChannels;
    if (channels <= 0 || frames <= 0) return;
    // A gap of more than 20 ms (a browser's packet is 10 ms) is sound the engine dropped, on a
    // starved machine; less is the rounding of its time stamps.
    const int64_t startUs = pts * 1000;
    if (expectedPacketUs >= 0 && audioSampleRate > 0 && startUs - expectedPacketUs > 20000) {
        // Silence fills the gap in whole frames: a 50 ms gap at 48000 Hz gives 50000 * 48000 /
        // 1000000 = 2400 frames, that is 4800 samples for stereo. The fill is capped at
        // maxBufferedSeconds of frames, and the clock moves to this packet so the check below does
        // not reset it.
        const int64_t missing =
            std::min<int64_t>((startUs - expectedPacketUs) * audioSampleRate / 1000000,
                              int64_t{audioSampleRate} * maxBufferedSeconds);
        audioSamples.resize(audioSamples.size() + static_cast<size_t>(missing) * channels, 0.0f);
        expectedPacketUs = startUs;
    }
    // A forward gap of more than 20 ms without a known rate, or a jump back of more than 20 ms,
    // restarts the clock at this packet; smaller drifts keep the running clock.
    if (expectedPacketUs < 0 || startUs - expectedPacketUs > 20000 ||
        expectedPacketUs - startUs > 20000) {
        expectedPacketUs = startUs;  // the first packet, or time stamps that went back
    }
    // The clock advances by the packet's length: 480 frames at 48000 Hz add 10000 us.
    if (audioSampleRate > 0) expectedPacketUs += int64_t{frames} * 1000000 / audioSampleRate;
    const size_t old = audioSamples.size();
    audioSamples.resize(old + static_cast<size_t>(frames) * channels);
    float* out = audioSamples.data() + old;
    // The planes are per channel and the output is frame by frame, so stereo comes out as L0 R0 L1
    // R1 and so on.
    for (int f = 0; f < frames; ++f) {
        for (int k = 0; k < channels; ++k) *out++ = planes[k][f];
    }
    const size_t limit = static_cast<size_t>(channels) * audioSampleRate * maxBufferedSeconds;
    if (audioSampleRate > 0 && audioSamples.size() > limit) {
        // Nobody takes the sound: keep the newest seconds only, in whole frames.
        const size_t excess = audioSamples.size() - limit;
        audioSamples.erase(audioSamples.begin(), audioSamples.begin() + excess);
        if (!overflowLogged) {
            ConsoleLog::warn("Audio buffer full: dropping the oldest samples");
            overflowLogged = true;
        }
    }
    ++audioPacketCount;
    if (audioPacketCount <= 10 || audioPacketCount % 100 == 0) {
        ConsoleLog::info("CEF audio packet #" + std::to_string(audioPacketCount) + ": " +
                         std::to_string(frames) + " frames (" + std::to_string(frames * channels) +
                         " samples total), buffer_size=" + std::to_string(audioSamples.size()) +
                         ", ch=" + std::to_string(channels) +
                         ", sr=" + std::to_string(audioSampleRate));
    }
    // The size of the buffer is logged about once per second of the engine's time stamps;
    // `channels` is above zero here because of the early return.
    if (pts - lastBufferLogPts > 999) {
        const size_t seconds =
            audioSampleRate > 0 ? audioSamples.size() / channels / audioSampleRate : 0;
        const size_t mebibytes = (audioSamples.size() * sizeof(float)) >> 20;
        ConsoleLog::info("Audio buffer: " + std::to_string(seconds) + " seconds (" +
                         std::to_string(mebibytes) + " MB)");
        lastBufferLogPts = pts;
    }
}

void CapturingBackend::onAudioStreamStopped() {
    ConsoleLog::info("Audio stream stopped");
    std::lock_guard lock(audioMutex);
    audioActive.store(false);
    ConsoleLog::info("Audio capture stopped. Total samples: " +
                     std::to_string(audioSamples.size()));
}

void CapturingBackend::onAudioStreamError(const std::string& message) {
    ConsoleLog::error("Audio stream error: " + message);
    std::lock_guard lock(audioMutex);
    audioActive.store(false);
    ConsoleLog::error("Audio capture error: " + message);
}

bool CapturingBackend::hasAudioData() {
    std::lock_guard lock(audioMutex);
    // Samples left over from a stopped or failed stream count as no data here, yet
    // takeAudioSamples still hands them out.
    return !audioSamples.empty() && audioActive.load();
}

CapturingBackend::AudioBatch CapturingBackend::takeAudioSamples() {
    std::lock_guard lock(audioMutex);
    AudioBatch batch{std::move(audioSamples), audioChannels, audioSampleRate};
    // The buffer is made empty for the next packets; the capacity reserved at stream start goes
    // with the moved storage, so later packets grow it anew.
    audioSamples = {};
    // The overflow warning is re-armed once someone has taken the sound.
    overflowLogged = false;
    return batch;
}

void CapturingBackend::onLoadError(const std::string& failedUrl, const std::string& errorText) {
    loadFailed.store(true);
    lastError = errorText;
    ConsoleLog::error("Failed to load URL: " + failedUrl);
    ConsoleLog::error("Error: " + errorText);
}

void CapturingBackend::onPageArrived() {
    // exchange lets only the first arrival log; later arrivals and arrivals after a failed load
    // return at once.
    if (loadFailed.load() || pageArrived.exchange(true)) return;
    ConsoleLog::info("Page arrived: its document is being shown");
}

void CapturingBackend::onPageLoaded() {
    // After a failed load of the main frame no later load counts.
    if (loadFailed.load()) return;
    pageArrived.store(true);
    // A second load event of the main frame marks a reload, which takePageReloaded reports once.
    if (pageLoaded.load()) {
        pageReloaded.store(true);
        ConsoleLog::info("Page reloaded detected - will resync audio/video");
    }
    pageLoaded.store(true);
    ConsoleLog::info("CEF page loaded");
    // The flags are already set when there is no main frame; only the scripts are skipped.
    if (!hasMainFrame()) return;
    if (!javascriptEnabled) {
        ConsoleLog::info("JavaScript injection disabled (--no-js flag)");
        return;
    }
    // The scripts run after every load of the main frame, reloads included; they are sent in the
    // order injectedScripts gives them.
    for (const auto& script : injectedScripts()) executeScript(script);
    ConsoleLog::info("JavaScript injected: All CEF scripts from js-inject/ directory");
}

}  // namespace parvolet::browser
