/*
 * Parses one payload of the tab sound capture into a TabAudioMessage whose text points into that
 * payload, so the payload must outlive the message.
 */
#include "parvolet/browser/chromium/tab_audio_message.h"

#include <charconv>

namespace parvolet::browser::chromium {

namespace {

// Reads a space and the decimal number after it from the front of `text`.
template <class Number>
bool readNumber(std::string_view& text, Number& number) {
    // from_chars skips no blanks, so exactly one space must come before each number.
    if (text.empty() || text.front() != ' ') return false;
    text.remove_prefix(1);
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (failed != std::errc()) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

}  // namespace

std::optional<TabAudioMessage> parseTabAudioMessage(std::string_view payload) {
    TabAudioMessage message;
    // The default kind is Started.
    if (payload == "started") return message;
    if (payload.substr(0, 6) == "error ") {
        message.kind = TabAudioMessage::Kind::Failed;
        message.text = payload.substr(6);
        return message;
    }
    if (payload.empty() || (payload[0] != 'a' && payload[0] != 'z')) return std::nullopt;
    message.kind =
        payload[0] == 'a' ? TabAudioMessage::Kind::Sound : TabAudioMessage::Kind::Silence;
    // For example, "z 48000 2 480 1000" gives silence at 48000 Hz, 2 channels, 480 frames, at 1000
    // µs.
    std::string_view rest = payload.substr(1);
    if (!readNumber(rest, message.rate) || !readNumber(rest, message.channels) ||
        !readNumber(rest, message.frames) || !readNumber(rest, message.timeUs)) {
        return std::nullopt;
    }
    // The time is not bounded.
    if (message.rate <= 0 || message.rate > TabAudioMessage::maxRate || message.channels <= 0 ||
        message.channels > TabAudioMessage::maxChannels || message.frames <= 0 ||
        message.frames > TabAudioMessage::maxFrames) {
        return std::nullopt;
    }
    // Silence must end after its four numbers; any text after them rejects it.
    if (message.kind == TabAudioMessage::Kind::Silence)
        return rest.empty() ? std::optional(message) : std::nullopt;
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    message.text = rest.substr(1);
    return message;
}

}  // namespace parvolet::browser::chromium
