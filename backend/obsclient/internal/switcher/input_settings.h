// The settings a new OBS input is created with: OBS's defaults for its kind, the program's
// address in the field that kind reads, and the program's own settings on top.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/logger/logger.h"

namespace trevanik::obsclient::switcher {

// Writes the address into the settings as the input kind expects it.
nlohmann::json withAddress(nlohmann::json settings, std::string_view inputKind,
                           std::string_view uri);

// Shallow overlay: each key of the program's settings replaces the key of the same name. Null
// leaves the settings as they are; a value that is not an object is logged and ignored.
nlohmann::json mergeSettings(nlohmann::json settings, const nlohmann::json& programSettings,
                             const logger::Logger& log);

}  // namespace trevanik::obsclient::switcher
