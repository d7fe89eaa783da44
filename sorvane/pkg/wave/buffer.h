// Copy buffer for audio chunks: a reader that must keep chunks beyond the next read stores a copy
// here. Its arrays grow as needed and are reused; the copy stays valid until the next StoreCopy.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sorvane/pkg/wave/audio.h"

namespace sorvane::wave {

class Buffer {
  public:
    // Copies the chunk into this buffer and returns the copy. Throws Fault for a chunk of a
    // layout outside the four ("Unsupported format").
    AudioPtr StoreCopy(const Audio& chunk);

  private:
    std::shared_ptr<std::vector<float>> bufferFloat32Interleaved_;
    std::vector<std::shared_ptr<std::vector<float>>> bufferFloat32NonInterleaved_;
    std::shared_ptr<std::vector<std::int16_t>> bufferInt16Interleaved_;
    std::vector<std::shared_ptr<std::vector<std::int16_t>>> bufferInt16NonInterleaved_;
    std::shared_ptr<EditableAudio> tmp_;
};

}  // namespace sorvane::wave
