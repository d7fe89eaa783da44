/*
 * Builds the files an end-to-end rig hands to trevanik and OBS Studio, and reads log lines back.
 * scheduleDocument wraps one programDocument per ScheduledProgram in a fixed version and name
 * envelope. configDocument lays out the obs, webServer, paths and scheduler sections from
 * TrevanikSettings, copying the default source the same way a program's source is copied.
 * writeObsSettings creates the profile directory under the given home and writes two INI files
 * through writeTextFile, stopping at the first failure. readLines and linesWith let a test load a
 * log and keep only the lines holding every given text.
 */
#include "tests/e2e/rig_files.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

namespace trevanik::e2e {

namespace {

// Keys come out in insertion order because the result is ordered_json. inputSettings and transform
// join the source only when non-null, so a default-constructed json field leaves its key out
// instead of writing null. Every program is written enabled and non-recurring, with an empty
// description and tags, and with a hide action at its end.
nlohmann::ordered_json programDocument(const ScheduledProgram& p) {
    nlohmann::ordered_json source = {
        {"name", p.sourceName}, {"inputKind", p.inputKind}, {"uri", p.uri}};
    if (!p.inputSettings.is_null()) source["inputSettings"] = p.inputSettings;
    if (!p.transform.is_null()) source["transform"] = p.transform;
    return {
        {"id", p.id},
        {"title", p.title},
        {"enabled", true},
        {"general", {{"description", ""}, {"tags", nlohmann::json::array()}}},
        {"source", source},
        {"timing",
         {{"start", formatRFC3339Nano(p.start)},
          {"end", formatRFC3339Nano(p.end)},
          {"isRecurring", false},
          {"recurrence",
           {{"daysOfWeek", nlohmann::json::array()}, {"startRecur", ""}, {"endRecur", ""}}}}},
        {"behavior", {{"onEndAction", "hide"}, {"preloadSeconds", 0}}},
    };
}

}  // namespace

// The envelope is the same for any input. An empty vector yields an empty schedule array, never
// null, because list starts as an array.
nlohmann::ordered_json scheduleDocument(const std::vector<ScheduledProgram>& programs) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : programs) list.push_back(programDocument(p));
    return {{"version", "1.0"}, {"scheduleName", "Schedule"}, {"schedule", list}};
}

// The default source is built like a program's source, so its null inputSettings or transform are
// likewise left out.
nlohmann::ordered_json configDocument(const TrevanikSettings& s) {
    nlohmann::ordered_json defaultSource = {{"name", s.defaultSource.sourceName},
                                            {"inputKind", s.defaultSource.inputKind},
                                            {"uri", s.defaultSource.uri}};
    if (!s.defaultSource.inputSettings.is_null()) {
        defaultSource["inputSettings"] = s.defaultSource.inputSettings;
    }
    if (!s.defaultSource.transform.is_null())
        defaultSource["transform"] = s.defaultSource.transform;
    // The OBS host is always the loopback address and the schedule path is the relative name
    // schedule.json. The web port is written as a string while the OBS port stays a number.
    return {
        {"obs",
         {{"host", "127.0.0.1"},
          {"port", s.obsPort},
          {"password", s.obsPassword},
          {"reconnectInterval", s.reconnectSeconds},
          {"scheduleScene", s.onAirScene},
          {"scheduleSceneAux", s.stagingScene},
          {"sourceNamePrefix", s.prefix}}},
        {"webServer",
         {{"port", std::to_string(s.webPort)},
          {"user", s.webUser},
          {"password", s.webPassword},
          {"hlsPath", "hls"}}},
        {"paths", {{"logFile", ""}, {"schedule", "schedule.json"}}},
        {"scheduler", {{"defaultSource", defaultSource}}},
    };
}

Status writeObsSettings(const std::filesystem::path& home, int port, const std::string& password,
                        int canvasWidth, int canvasHeight) {
    std::filesystem::path dir = home / ".config" / "obs-studio";
    std::error_code ec;
    // Creates dir itself along with the basic/profiles/Untitled chain. The error_code overload
    // reports failure in ec instead of throwing, and a directory that already exists is not an
    // error.
    std::filesystem::create_directories(dir / "basic" / "profiles" / "Untitled", ec);
    if (ec) return Error("failed to create " + dir.string() + ": " + ec.message());
    // The websocket server of OBS Studio 29 reads its settings from global.ini only.
    std::string global = fmt::format(
        "[General]\nFirstRun=true\nLastVersion=486539266\nConfirmOnExit=false\n\n"
        "[Basic]\nProfile=Untitled\nProfileDir=Untitled\nSceneCollection=Untitled\n"
        "SceneCollectionFile=Untitled\n\n"
        "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort={}\n"
        "AlertsEnabled=false\nAuthRequired=true\nServerPassword={}\n",
        port, password);
    // Base and output sizes both take the canvas size through the positional arguments {0} and
    // {1}, so the output is never scaled. For example, 320 and 180 give BaseCX=320, OutputCX=320,
    // BaseCY=180 and OutputCY=180.
    std::string profile = fmt::format(
        "[General]\nName=Untitled\n\n[Video]\nBaseCX={0}\nBaseCY={1}\nOutputCX={0}\n"
        "OutputCY={1}\nFPSType=0\nFPSCommon=30\n",
        canvasWidth, canvasHeight);
    // global.ini is written first; if that fails, basic.ini is not attempted and the first error
    // is returned.
    if (auto st = writeTextFile(dir / "global.ini", global); !st) return st;
    return writeTextFile(dir / "basic" / "profiles" / "Untitled" / "basic.ini", profile);
}

Status writeTextFile(const std::filesystem::path& path, std::string_view text) {
    // trunc overwrites the existing file in place rather than replacing it with a new one. binary
    // keeps newlines exactly as given.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // The check comes after close, so a failure to open, to write or to flush all show up as a
    // failed stream.
    if (!out) return Error("failed to write " + path.string());
    return Status::success();
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    // A missing or unreadable file yields an empty vector, not an error. getline strips each
    // newline, and a last line without one is still kept.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> linesWith(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    // Keeps the lines in their order. An empty texts list matches every line because all_of over
    // nothing is true, and an empty text matches any line.
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), [&](const std::string& l) {
        return std::all_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return l.find(t) != std::string::npos; });
    });
    return out;
}

}  // namespace trevanik::e2e
