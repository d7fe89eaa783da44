// What the rig expects OBS Studio to show, and the checks of it: the scenes' items, the input's
// settings, the item's transform and the rendered picture.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "tests/e2e/obs_probe.h"

namespace trevanik::e2e {

struct Scenes {
    std::string onAir;
    std::string staging;
};

struct OnAirExpectation {
    std::string inputName;
    std::string inputKind;
    nlohmann::json settings;   // keys the input's settings must hold with these values
    nlohmann::json transform;  // keys of the on-air item's transform; numbers within half a unit
};

// The on-air scene holds exactly this item, shown; the staging scene is empty; the input's
// settings and the item's transform hold what is expected.
Status onAirIs(ObsProbe& obs, const Scenes& scenes, const OnAirExpectation& expected);

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

// The scene rendered by OBS, saved as PNG at path.
Result<std::string> saveScreenshot(ObsProbe& obs, const std::string& scene,
                                   const std::filesystem::path& path);
// The pixel at the given fractions of width and height has about that colour.
Status pictureShows(const std::string& png, double fx, double fy, Rgb colour);
// A picture of many colours (a test pattern playing), not a blank or a single colour.
Status pictureIsBusy(const std::string& png);

}  // namespace trevanik::e2e
