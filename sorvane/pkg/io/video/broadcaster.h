// The video broadcaster: fan-out of one device reader's images (see sorvane/pkg/io/broadcaster.h
// and typed_broadcaster.h). Copies go into a FrameBuffer.
#pragma once

#include "sorvane/pkg/io/typed_broadcaster.h"
#include "sorvane/pkg/io/video/frame_buffer.h"
#include "sorvane/pkg/io/video/video.h"

namespace sorvane::io::video {

using Broadcaster = TypedBroadcaster<image::ImagePtr, FrameBuffer>;
using BroadcasterPtr = std::shared_ptr<Broadcaster>;

}  // namespace sorvane::io::video
