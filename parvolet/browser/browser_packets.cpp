// BrowserPackets: the run's clock, the order of the packets of picture and sound, the rebuilding
// of the encoders and the end of the run.
#include "parvolet/browser/browser_packets.h"

#include <algorithm>
#include <string>
#include <utility>

#include "parvolet/console_log.h"

namespace parvolet::browser {

BrowserPackets::BrowserPackets(const HLSConfig& config, std::shared_ptr<FFmpegContext> context,
                               std::shared_ptr<Clock> clock, std::function<void()> deliverPicture)
    : context(std::move(context)),
      config(config),
      clock(std::move(clock)),
      formatContext(nullptr, AVFormatContextDeleter{this->context}),
      video(config, this->context, std::move(deliverPicture)),
      audio(config, this->context) {}

bool BrowserPackets::open() {
    AVFormatContext* allocated = nullptr;
    if (context->avformat_alloc_output_context2(&allocated, nullptr, "mpegts", nullptr) < 0) {
        ConsoleLog::error("Failed to allocate output format context");
        ConsoleLog::error("Failed to setup video encoder");
        return false;
    }
    formatContext.reset(allocated);
    if (!video.setup(formatContext.get(), false)) {
        ConsoleLog::error("Failed to setup video encoder");
        return false;
    }
    if (audio.setup(formatContext.get(), false)) {
        ConsoleLog::info("Audio encoder initialized (" + std::to_string(config.sampleRate) +
                         "Hz, " + std::to_string(config.channels) + " channels)");
    } else {
        ConsoleLog::error("Failed to setup audio encoder - stream will have no audio");
    }
    clockStartMs = 0;
    return true;
}

void BrowserPackets::close() {
    formatContext.reset();
    video.close();
    audio.close();
}

bool BrowserPackets::recreateEncoders() {
    ConsoleLog::info("Resetting encoders: Recreating video and audio encoders (keeping CEF alive)");
    // What the old encoders still hold belongs to the part that has ended: drained, not written.
    if (video.discardEncoder()) ConsoleLog::info("Flushed and freed old video encoder");
    if (audio.discardEncoder()) ConsoleLog::info("Flushed and freed old audio encoder");
    if (!video.setup(formatContext.get(), true)) {
        ConsoleLog::error("Failed to recreate video encoder");
        return false;
    }
    ConsoleLog::info("Video encoder recreated");
    if (audio.wasSetUp()) {
        if (!audio.setup(formatContext.get(), true)) {
            ConsoleLog::error("Failed to recreate audio encoder");
            return false;
        }
        ConsoleLog::info("Audio encoder recreated");
    }
    video.restart();
    audio.restart();
    clockStartMs = 0;
    ConsoleLog::info("Reset PTS counters, cleared audio buffer, and reset frame tracking");
    ConsoleLog::info("Encoders reset complete");
    return true;
}

bool BrowserPackets::readPacket(AVPacket* packet, int64_t nowMs) {
    if (!video.pictureAvailable()) {
        clock->sleepMs(2);
        return true;
    }
    // The run's clock starts with the first picture. Slot k of the picture belongs at k / fps
    // seconds on it, whatever the page paints: a picture that has not changed holds its slots
    // through the time stamps, and slots the loop could not serve in time are left to the picture
    // before them, so the media never falls behind the clock.
    if (clockStartMs == 0) {
        clockStartMs = nowMs;
        ConsoleLog::info("Video & audio clock started: First video frame being generated");
    }
    const int64_t dueSlot = (nowMs - clockStartMs) * config.fps / 1000;
    const bool slotDue = video.nextSlot() <= dueSlot;
    // Sound and picture leave in the order of their times, so neither starves the other. Sound
    // waits for the first picture: the output's segments are cut on pictures, and sound alone
    // would make segments without any duration.
    if (video.firstFrameEncoded() && audio.hasWaiting()) {
        if ((!slotDue || audio.nextFrameMs() <= dueSlot * 1000 / config.fps) &&
            audio.encodeFrame(packet)) {
            return true;
        }
    }
    if (slotDue) return video.encodeSlot(packet, dueSlot);
    // Nothing to do before the next slot: waking every millisecond would cost a still page more
    // than its pictures do.
    const int64_t nextDueMs =
        clockStartMs + (video.nextSlot() * 1000 + config.fps - 1) / config.fps;
    clock->sleepMs(static_cast<int>(std::clamp<int64_t>(nextDueMs - nowMs, 1, 1000 / config.fps)));
    return true;
}

void BrowserPackets::addSound(CapturingBackend::AudioBatch batch) {
    audio.add(std::move(batch), clockStartMs, clock->nowMs());
}

bool BrowserPackets::makeClosingPackets() {
    // The picture held since the last one encoded lasts to the slot due now, and the sound to
    // the picture's end.
    const int64_t endSlot =
        std::max(video.lastEncodedSlot(), (clock->nowMs() - clockStartMs) * config.fps / 1000);
    if (!video.finish(endSlot, closingPackets)) return false;
    audio.finish(endSlot + 1, closingPackets);
    return true;
}

bool BrowserPackets::takeClosingPacket(AVPacket* packet) {
    if (closingPackets.empty()) return false;
    context->av_packet_move_ref(packet, closingPackets.front().get());
    closingPackets.pop_front();
    return true;
}

}  // namespace parvolet::browser
