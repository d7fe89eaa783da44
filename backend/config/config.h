// Settings of trevanik, read once from "config.json" in the working directory.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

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

// Source previews that may run at once on a machine with this many cores (0: unknown): half the
// cores, at least two. A file preview keeps about one core busy, a web page two to three.
inline int maxPreviewsForCores(unsigned cores) {
    return static_cast<int>(std::max(2u, cores / 2));
}
// The same for this machine.
inline int defaultMaxPreviews() {
    return maxPreviewsForCores(std::thread::hardware_concurrency());
}

struct WebServerConfig {
    std::string Port = "8080";
    std::string User;
    std::string Password;
    std::string HlsPath = "hls";
    bool EnableTLS = false;
    std::string CertFilePath;
    std::string KeyFilePath;
    // The STUN server live-preview connections ask for their public address ("stun:host:port");
    // empty: host candidates only.
    std::string StunServer;
    // The longest message a browser may send over "/ws" (a whole schedule on commit).
    int MaxMessageBytes = 4 * 1024 * 1024;
    // Threads of the server's event loop; the number of browsers does not change it.
    int IOThreads = 2;
    // Connections open at once; further ones are closed at once.
    int MaxConnections = 1000;
    // Connections open at once from one address; further ones from it are closed at once.
    int MaxConnectionsPerAddress = 100;
    // Host names the console is reached by besides IP addresses, "localhost" and this machine's
    // own names; requests for any other name are refused.
    std::vector<std::string> AllowedHosts;
    // Live-preview (WHEP) sessions at once, offers being answered included; further offers are
    // answered 503, unless a session that has not connected makes way.
    int MaxWhepSessions = 32;
    // Of those, the ones one address holds (IPv6: one /64 network); further offers from it are
    // answered 503.
    int MaxWhepSessionsPerAddress = 4;
    // Source previews running at once; further starts are refused.
    int MaxPreviews = defaultMaxPreviews();
    // Not settable from the file.
    std::chrono::seconds ReadTimeout{30};
    std::chrono::seconds WriteTimeout{30};
    std::chrono::seconds ShutdownTimeout{15};
};

struct OBSConfig {
    std::string Host = "localhost";
    int Port = 4455;
    std::string Password;
    int ReconnectInterval = 15;    // seconds; validation raises it to at least 1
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
    // Kept as decoded (integers stay integers); null when absent.
    nlohmann::json InputSettings;
    nlohmann::json Transform;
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

// Receives the loader's own lines ("[CONFIG] ...") without date or newline.
using ConfigPrinter = std::function<void(std::string_view line)>;

// Reads "config.json" from the working directory over the defaults and validates it. Its lines go
// to standard error behind the local date and time unless a printer is given.
Result<Config> NewConfig();
Result<Config> NewConfig(const ConfigPrinter& print);

// Checks the loaded record: the first failed rule's error, or success. Warnings go to print.
// Raises a reconnect interval below one second to one second.
Status validate(Config& config, const ConfigPrinter& print);

// A folder below the working directory that may safely be emptied and removed: not empty, not
// absolute, no ".." step, not the working directory itself, and not reached through a symbolic
// link (checked for the parts that exist now).
Status validateSafeRelativePath(const std::string& path, const std::string& fieldName);

}  // namespace trevanik::config
