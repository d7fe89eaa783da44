// The texts the status window shows for each record, and its own console lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/eventbus/events.h"

namespace trevanik::gui {

inline constexpr const char* kNoTime = "--:--:--";
inline constexpr const char* kNoProgram = "N/A";

std::string connectedText(const eventbus::OBSConnected& e);
std::string disconnectedText(const eventbus::OBSDisconnected& e);
std::string webServerStartedText(const eventbus::WebServerStarted& e);
std::string webServerStoppedText(const eventbus::WebServerStopped& e);
std::string countText(std::int64_t count);
std::string mediaReadyText(const eventbus::MediaSourceReady& e);

struct ProgramCardTexts {
    std::string title;
    std::string start;
    std::string end;
};
// "N/A" and no times for no program; the title falls back to the source name.
ProgramCardTexts buildProgramCardContent(const eventbus::ProgramPtr& program);
// Hours, minutes and seconds in the time's own zone; "--:--:--" for the zero time.
std::string cardTime(const GoTime& t);

// "[15:04:05] INFO [gui]: text" (level "INFO" or "ERROR") at the current local time.
std::string consoleLine(std::string_view level, std::string_view text);

}  // namespace trevanik::gui
