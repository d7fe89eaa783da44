// The audio broadcaster: fan-out of one device reader's chunks (see sorvane/pkg/io/broadcaster.h
// and typed_broadcaster.h). Copies go into a wave::Buffer.
#pragma once

#include "sorvane/pkg/io/audio/audio.h"
#include "sorvane/pkg/io/typed_broadcaster.h"
#include "sorvane/pkg/wave/buffer.h"

namespace sorvane::io::audio {

using Broadcaster = TypedBroadcaster<wave::AudioPtr, wave::Buffer>;
using BroadcasterPtr = std::shared_ptr<Broadcaster>;

}  // namespace sorvane::io::audio
