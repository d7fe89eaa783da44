// Files the rig writes before and while its programs run: OBS Studio's settings, trevanik's
// config.json and schedule documents; and the reading of log files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gotime.h"
#include "base/result.h"

namespace trevanik::e2e {

// One program of a schedule document; null settings or transform are written as absent.
struct ScheduledProgram {
    std::string id;
    std::string title;
    std::string sourceName;
    std::string inputKind;
    std::string uri;
    nlohmann::json inputSettings;
    nlohmann::json transform;
    GoTime start;
    GoTime end;
};

// A one-off schedule in the document form the browser console writes.
nlohmann::ordered_json scheduleDocument(const std::vector<ScheduledProgram>& programs);

struct TrevanikSettings {
    int obsPort = 4455;
    std::string obsPassword;
    int reconnectSeconds = 1;
    std::string onAirScene;
    std::string stagingScene;
    std::string prefix;
    int webPort = 0;
    std::string webUser;
    std::string webPassword;
    ScheduledProgram defaultSource;  // name, kind, address, settings and transform are used
};

nlohmann::ordered_json configDocument(const TrevanikSettings& settings);

// OBS Studio reads these at start: websocket server with a password, no first-run wizard, and a
// small canvas so that software rendering stays cheap.
Status writeObsSettings(const std::filesystem::path& home, int port, const std::string& password,
                        int canvasWidth, int canvasHeight);

// Writes in place with one write, as an editor saving the file does.
Status writeTextFile(const std::filesystem::path& path, std::string_view text);

std::vector<std::string> readLines(const std::filesystem::path& path);
// Lines holding every one of the given texts.
std::vector<std::string> linesWith(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& texts);

}  // namespace trevanik::e2e
