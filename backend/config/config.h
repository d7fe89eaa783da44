// Settings of trevanik, read once from "config.json" in the working directory.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/base/result.h"

namespace trevanik::config {

struct MediaSourceConfig {
    std::string VideoDeviceIdentifier;
    std::string AudioDeviceIdentifier;
    std::string Quality = "low";
    // Derived from Quality by the media source manager; not settable from the file.
    int VideoWidth = 0;
    int VideoHeight = 0;
    int VideoBitrate = 0;
    int AudioChannels = 0;
    int AudioSampleRate = 0;
};

struct WebServerConfig {
    std::string Port = "8080";
    std::string User;
    std::string Password;
    std::string HlsPath = "hls";
    bool EnableTLS = false;
    std::string CertFilePath;
    std::string KeyFilePath;
    // Not settable from the file.
    std::chrono::seconds ReadTimeout{30};
    std::chrono::seconds WriteTimeout{30};
    std::chrono::seconds ShutdownTimeout{15};
};

struct OBSConfig {
    std::string Host = "localhost";
    int Port = 4455;
    std::string Password;
    int ReconnectInterval = 15;  // seconds
    std::string ScheduleScene;     // required
    std::string ScheduleSceneAux;  // required
    std::string SourceNamePrefix = "_sched_";
};

struct PathsConfig {
    std::string LogFile;  // empty: no log file
    std::string Schedule = "schedule.json";
};

struct DefaultSource {
    std::string Name;  // empty: no default source
    std::string InputKind;
    std::string URI;
    nlohmann::json InputSettings;  // null when absent
    nlohmann::json Transform;      // null when absent
};

struct SchedulerConfig {
    struct DefaultSource DefaultSource;
};

struct Config {
    MediaSourceConfig MediaSource;
    WebServerConfig WebServer;
    OBSConfig OBS;
    PathsConfig Paths;
    SchedulerConfig Scheduler;
};

// Reads "config.json" from the working directory over the defaults and validates it.
Result<Config> NewConfig();

}  // namespace trevanik::config
