// The scheduled item as it travels on the bus.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/gotime.h"

namespace trevanik::eventbus {

struct Program {
    std::string ID;          // "default-source" for the configured default source
    std::string Title;       // "Default Source" for the default source
    std::string SourceName;  // OBS input name without the configured prefix
    std::string SceneName;   // declared for a target scene; never filled
    std::string InputKind;
    std::string URI;
    nlohmann::json InputSettings;  // decoded JSON value; null when the program has none
    nlohmann::json Transform;      // likewise
    GoTime Start;                  // zero time for the default source
    GoTime End;
};

// Programs are shared read-only between the publisher and every holder.
using ProgramPtr = std::shared_ptr<const Program>;

inline constexpr const char* kDefaultSourceID = "default-source";
inline constexpr const char* kDefaultSourceTitle = "Default Source";

}  // namespace trevanik::eventbus
