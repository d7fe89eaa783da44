// Records published by the OBS client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/gotime.h"
#include "base/result.h"
#include "backend/eventbus/program.h"

namespace trevanik::eventbus {

// The version and time become the "obsVersion" and "timestamp" keys of the JSON sent to browsers.
struct OBSConnected {
    std::string OBSVersion;
    GoTime Timestamp;
    std::string_view GetTopic() const { return "obs.system.connected"; }
};

struct OBSDisconnected {
    // Inside the struct the member name Error hides the type, which is why the type is written
    // fully qualified.
    std::optional<trevanik::Error> Error;  // the reason; absent when there was none
    GoTime Timestamp;
    std::string_view GetTopic() const { return "obs.system.disconnected"; }
};

struct OBSVirtualCamStarted {
    GoTime Timestamp;
    std::string_view GetTopic() const { return "obs.virtualcam.started"; }
};

struct OBSVirtualCamStopped {
    GoTime Timestamp;
    std::string_view GetTopic() const { return "obs.virtualcam.stopped"; }
};

// Either program pointer may be empty; toJson then leaves out its key, and it also drops a zero
// SeekOffsetMs.
struct OBSProgramChanged {
    GoTime Timestamp;  // when the switch completed
    ProgramPtr PreviousProgram;
    ProgramPtr CurrentProgram;
    std::int64_t SeekOffsetMs = 0;
    std::string_view GetTopic() const { return "obs.program.changed"; }
};

}  // namespace trevanik::eventbus
