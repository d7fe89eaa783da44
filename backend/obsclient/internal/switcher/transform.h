// The scene-item transform of obs-websocket: its nineteen fields, and decoding of JSON over it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace trevanik::obsclient::switcher {

struct SceneItemTransform {
    double alignment = 0;
    double boundsAlignment = 0;
    double boundsHeight = 0;
    std::string boundsType;
    double boundsWidth = 0;
    bool cropToBounds = false;
    double cropBottom = 0;
    double cropLeft = 0;
    double cropRight = 0;
    double cropTop = 0;
    double height = 0;
    double positionX = 0;
    double positionY = 0;
    double rotation = 0;
    double scaleX = 0;
    double scaleY = 0;
    double sourceHeight = 0;
    double sourceWidth = 0;
    double width = 0;
};

// Fills the whole canvas: aligned left and top, stretched to the canvas size.
SceneItemTransform stretchTransform(double canvasWidth, double canvasHeight);

// Decodes a JSON object over base: keys name fields regardless of letter case and are applied
// in the object's key order, null and unknown keys change nothing, and a value of the wrong
// type fails the whole decode.
Result<SceneItemTransform> decodeOver(SceneItemTransform base, const nlohmann::json& object);

// All nineteen fields.
nlohmann::json toJson(const SceneItemTransform& t);

}  // namespace trevanik::obsclient::switcher
