// Reader transforms that bring audio to what an encoder wants: chunks of exactly n frames, and
// chunks of a given channel count.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "sorvane/pkg/io/audio/audio.h"
#include "sorvane/pkg/prop/prop.h"
#include "sorvane/pkg/wave/mixer/mixer.h"

namespace sorvane::io::audio {

// Re-cuts chunks of any length into chunks of exactly n frames. Accepts Int16Interleaved and
// Float32Interleaved chunks ("unsupported audio format" otherwise). Frames are dropped only when
// the layout or channel count changes; output chunks keep the sampling rate of the accumulator.
// Each returned chunk is a new object. Source errors are returned unchanged.
TransformFunc NewBuffer(int n);

// Brings every chunk to `channels` channels with the mixer; a chunk that already has that many
// is returned itself.
TransformFunc NewChannelMixer(int channels, std::shared_ptr<const wave::mixer::ChannelMixer> mixer);

// Reports channel count, sampling rate and chunk duration whenever one differs from the last
// chunk's.
TransformFunc DetectChanges(std::function<void(const prop::Media&)> onChange);

}  // namespace sorvane::io::audio
