/*
 * Compares what OBS reports with what the rig expects. onAirIs checks, in turn, the on-air scene's
 * single shown item, the empty staging scene, the input's kind and settings, and the item's
 * transform, and returns the first mismatch as an error that names it. The picture helpers take a
 * screenshot's PNG bytes: one checks a single pixel against a colour within a tolerance, the other
 * samples a grid and requires enough distinct coarse colours.
 */
#include "tests/e2e/on_air.h"

#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <QColor>
#include <QImage>

#include "tests/e2e/rig_files.h"

namespace trevanik::e2e {

namespace {

// Numbers match within half a unit whatever their JSON type: want 640 and got 640.3 match, 640 and
// 640.5 do not; other values, nested objects included, must be equal.
bool sameValue(const nlohmann::json& want, const nlohmann::json& got) {
    if (want.is_number() && got.is_number()) {
        return std::abs(want.get<double>() - got.get<double>()) < 0.5;
    }
    return want == got;
}

// Every key of want is in got with the same value.
Status holds(const std::string& what, const nlohmann::json& want, const nlohmann::json& got) {
    // A null expectation checks nothing.
    if (want.is_null()) return Status::success();
    for (const auto& [key, value] : want.items()) {
        auto it = got.find(key);
        // Only want's keys are checked; extra keys in got are ignored.
        if (it == got.end())
            return Error(fmt::format("{} lacks \"{}\": {}", what, key, got.dump()));
        if (!sameValue(value, *it)) {
            return Error(fmt::format("{} has \"{}\" = {}, expected {}", what, key, it->dump(),
                                     value.dump()));
        }
    }
    return Status::success();
}

std::string itemNames(const std::vector<SceneItem>& items) {
    std::string names;
    // Items "a" and "b" give "[a, b]"; no items give "[]".
    for (const auto& i : items) names += (names.empty() ? "" : ", ") + i.sourceName;
    return "[" + names + "]";
}

Result<QImage> decode(const std::string& png) {
    QImage image;
    if (!image.loadFromData(reinterpret_cast<const uchar*>(png.data()),
                            static_cast<int>(png.size()), "PNG")) {
        return Error("screenshot is not a readable PNG");
    }
    return image;
}

}  // namespace

Status onAirIs(ObsProbe& obs, const Scenes& scenes, const OnAirExpectation& expected) {
    auto onAir = obs.sceneItems(scenes.onAir);
    if (!onAir) return onAir.error();
    // Count and name are checked before enabled, so a scene holding a wrong or extra item reports
    // its contents rather than visibility.
    if (onAir->size() != 1 || onAir->front().sourceName != expected.inputName) {
        return Error(fmt::format("on-air scene holds {}, expected only {}", itemNames(*onAir),
                                 expected.inputName));
    }
    const SceneItem& item = onAir->front();
    if (!item.enabled) return Error(expected.inputName + " is on the on-air scene but hidden");
    auto staging = obs.sceneItems(scenes.staging);
    if (!staging) return staging.error();
    if (!staging->empty()) return Error("staging scene still holds " + itemNames(*staging));

    // The kind is read from the input's own settings reply, not from the scene item list.
    auto settings = obs.request("GetInputSettings", {{"inputName", expected.inputName}});
    if (!settings) return settings.error();
    std::string kind = settings->value("inputKind", "");
    if (kind != expected.inputKind) {
        return Error(fmt::format("{} is of kind {}, expected {}", expected.inputName, kind,
                                 expected.inputKind));
    }
    if (auto st = holds(expected.inputName + "'s settings", expected.settings,
                        settings->value("inputSettings", nlohmann::json::object()));
        !st) {
        return st;
    }
    auto transform = obs.request("GetSceneItemTransform",
                                 {{"sceneName", scenes.onAir}, {"sceneItemId", item.id}});
    if (!transform) return transform.error();
    return holds(expected.inputName + "'s transform", expected.transform,
                 transform->value("sceneItemTransform", nlohmann::json::object()));
}

Result<std::string> saveScreenshot(ObsProbe& obs, const std::string& scene,
                                   const std::filesystem::path& path) {
    auto png = obs.screenshotPng(scene);
    if (!png) return png.error();
    if (auto st = writeTextFile(path, *png); !st) return st.error();
    // The bytes are also returned, so callers can pass them to pictureShows or pictureIsBusy
    // without another screenshot.
    return png;
}

Status pictureShows(const std::string& png, double fx, double fy, Rgb colour) {
    auto image = decode(png);
    if (!image) return image.error();
    // Fractions, expected in 0 to 1, map to 0 to width-1: fx 0.5 on a 640-wide picture gives
    // 319.5, truncated to 319.
    int x = static_cast<int>(fx * (image->width() - 1));
    int y = static_cast<int>(fy * (image->height() - 1));
    QColor got = image->pixelColor(x, y);
    // Each channel may differ by up to 40: expected rgb(255, 0, 0) accepts rgb(220, 30, 10).
    constexpr int kTolerance = 40;
    if (std::abs(got.red() - colour.r) > kTolerance ||
        std::abs(got.green() - colour.g) > kTolerance ||
        std::abs(got.blue() - colour.b) > kTolerance) {
        return Error(fmt::format("pixel ({}, {}) is rgb({}, {}, {}), expected rgb({}, {}, {})", x,
                                 y, got.red(), got.green(), got.blue(), colour.r, colour.g,
                                 colour.b));
    }
    return Status::success();
}

Status pictureIsBusy(const std::string& png) {
    auto image = decode(png);
    if (!image) return image.error();
    std::set<QRgb> colours;
    // 16 by 16 samples, corners included: index 0 maps to 0 and index 15 to width-1; on a 640-wide
    // picture index 1 is column 42.
    constexpr int kGrid = 16;
    for (int i = 0; i < kGrid; ++i) {
        for (int j = 0; j < kGrid; ++j) {
            // Coarse steps of 32 levels so that scaling noise does not count as a colour.
            QRgb p = image->pixel(i * (image->width() - 1) / (kGrid - 1),
                                  j * (image->height() - 1) / (kGrid - 1));
            // Masking keeps the top three bits, giving eight bins per channel: 200 (0xC8) becomes
            // 192 (0xC0).
            colours.insert(qRgb(qRed(p) & 0xE0, qGreen(p) & 0xE0, qBlue(p) & 0xE0));
        }
    }
    // A blank or two-colour picture yields fewer than six binned colours and fails.
    constexpr std::size_t kMinColours = 6;
    if (colours.size() < kMinColours) {
        return Error(fmt::format("picture shows only {} colours", colours.size()));
    }
    return Status::success();
}

}  // namespace trevanik::e2e
