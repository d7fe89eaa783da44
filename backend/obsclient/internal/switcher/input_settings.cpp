/*
 * Builds an input's creation settings in two steps. withAddress puts the address where each known
 * input kind reads it. mergeSettings then overlays the program's own settings key by key.
 */
#include "backend/obsclient/internal/switcher/input_settings.h"

#include <string>

#include "backend/obsclient/internal/switcher/address.h"

namespace trevanik::obsclient::switcher {

using nlohmann::json;

json withAddress(json settings, std::string_view inputKind, std::string_view uri) {
    // Anything that is not an object, such as null defaults, becomes an empty object so the key
    // assignments below work.
    if (!settings.is_object()) settings = json::object();
    // Kinds other than these three get no address and leave the settings as they came.
    if (inputKind == "ffmpeg_source") {
        if (isRemoteAddress(uri)) {
            settings["input"] = uri;
            settings["is_local_file"] = false;
        } else {
            settings["local_file"] = uri;
            settings["is_local_file"] = true;
        }
    } else if (inputKind == "browser_source") {
        settings["url"] = uri;
    } else if (inputKind == "vlc_source") {
        settings["playlist"] = json::array({json{{"value", uri}}});
    }
    return settings;
}

json mergeSettings(json settings, const json& programSettings, const logger::Logger& log) {
    if (programSettings.is_null()) return settings;
    if (!programSettings.is_object()) {
        log.Warn("Could not merge settings: program.InputSettings is not a valid map", "settings",
                 programSettings.dump(-1, ' ', false, json::error_handler_t::replace));
        return settings;
    }
    // Each top-level key replaces the existing one whole; nested objects are not merged.
    for (const auto& [key, value] : programSettings.items()) settings[key] = value;
    return settings;
}

}  // namespace trevanik::obsclient::switcher
