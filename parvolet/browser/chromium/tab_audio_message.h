// The messages of the page tab's sound capture (tab_audio.js), which reach the back end through
// a binding of the capture page: "started", "error <text>", and each stretch of sound as
// "a <rate> <channels> <frames> <time in us> <samples in base64>", or "z <rate> <channels>
// <frames> <time in us>" for silence.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace parvolet::browser::chromium {

struct TabAudioMessage {
    enum class Kind { Started, Failed, Sound, Silence };
    // The most of each that a stretch may have.
    static constexpr int maxRate = 384000;
    static constexpr int maxChannels = 8;
    static constexpr int maxFrames = 48000;

    Kind kind = Kind::Started;
    // Failed: what failed. Sound: the samples, `channels` planes of `frames` floats one after
    // the other, in base64.
    std::string_view text;
    int rate = 0;
    int channels = 0;
    int frames = 0;
    int64_t timeUs = 0;

    // The size of the samples of a stretch, in bytes.
    size_t sampleBytes() const { return static_cast<size_t>(channels) * frames * sizeof(float); }
};

// The message `payload` holds (its text a part of `payload`), or nothing when it is none of the
// capture's or its numbers are out of bounds.
std::optional<TabAudioMessage> parseTabAudioMessage(std::string_view payload);

}  // namespace parvolet::browser::chromium
