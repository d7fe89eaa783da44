// Change detection of a video stream's properties (size and frame rate).
#pragma once

#include <chrono>
#include <functional>

#include "sorvane/pkg/io/video/video.h"
#include "sorvane/pkg/prop/prop.h"

namespace sorvane::io::video {

// For each frame: takes the frame's width and height when they differ from the last known ones;
// once `interval` has passed since the last measurement, computes the frame rate from the frames
// counted since then and takes it when it differs by more than `threshold`; calls onChange with
// the whole set whenever width, height or rate changed; then counts the frame. Release functions
// of the frames passed on do nothing.
TransformFunc DetectChanges(std::chrono::nanoseconds interval, float threshold,
                            std::function<void(const prop::Media&)> onChange);

}  // namespace sorvane::io::video
