// Channel mixers: bring a chunk to another channel count.
#pragma once

#include "sorvane/pkg/errors/errors.h"
#include "sorvane/pkg/wave/audio.h"

namespace sorvane::wave::mixer {

class ChannelMixer {
  public:
    virtual ~ChannelMixer() = default;
    // Fills dst from src; both must have the same Len ("buffer size mismatch").
    virtual Status Mix(Audio& dst, const Audio& src) const = 0;
};

// Every destination channel carries the mean of all source channels, taken on the common sample
// scale with integer division (for 16-bit samples: rounded toward minus infinity).
class MonoMixer final : public ChannelMixer {
  public:
    Status Mix(Audio& dst, const Audio& src) const override;
};

}  // namespace sorvane::wave::mixer
