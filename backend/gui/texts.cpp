/*
 * Turns bus records and programs into the status window's display strings with fmt; program times
 * show as clock times of day, and a missing program or a zero time falls back to the placeholder
 * texts.
 */
#include "backend/gui/texts.h"

#include <fmt/format.h>

namespace trevanik::gui {

std::string connectedText(const eventbus::OBSConnected& e) {
    return fmt::format("Connected (OBS v{})", e.OBSVersion);
}

std::string disconnectedText(const eventbus::OBSDisconnected& e) {
    if (!e.Error) return "Disconnected";
    return fmt::format("Disconnected (Error: {})", e.Error->text());
}

std::string webServerStartedText(const eventbus::WebServerStarted& e) {
    std::string text;
    if (!e.IPs.empty()) {
        std::string host = e.IPs.front();
        // Only the first address is shown; with three addresses the host reads as the first one
        // followed by " (and others)".
        if (e.IPs.size() > 1) host += " (and others)";
        // The scheme stays "http://" with TLS as well; the suffix below says so.
        text = fmt::format("Running at http://{}:{}", host, e.Port);
    } else {
        text = fmt::format("Running on port {}", e.Port);
    }
    if (e.UseTLS) text += " (TLS)";
    return text;
}

std::string webServerStoppedText(const eventbus::WebServerStopped& e) {
    return fmt::format("Stopped ({})", e.Reason);
}

std::string countText(std::int64_t count) {
    return std::to_string(count);
}

std::string mediaReadyText(const eventbus::MediaSourceReady& e) {
    return fmt::format("Video: {}, Audio: {}", e.VideoDeviceName, e.AudioDeviceName);
}

ProgramCardTexts buildProgramCardContent(const eventbus::ProgramPtr& program) {
    if (!program) return {kNoProgram, kNoTime, kNoTime};
    // An empty title shows the source name instead, so a card stays blank only when both are
    // empty.
    const std::string& title = program->Title.empty() ? program->SourceName : program->Title;
    return {title, cardTime(program->Start), cardTime(program->End)};
}

std::string cardTime(const GoTime& t) {
    // The zero time means no time is set; it is checked before civil() so it never shows as a
    // clock value.
    if (t.isZero()) return kNoTime;
    const CivilTime c = t.civil();
    return fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second);
}

std::string consoleLine(std::string_view level, std::string_view text) {
    return fmt::format("[{}] {} [gui]: {}", formatClock(GoTime::now()), level, text);
}

}  // namespace trevanik::gui
