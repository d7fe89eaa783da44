// Audio readers: each Read gives the next chunk, a release function and an error.
#pragma once

#include <functional>
#include <memory>

#include "sorvane/pkg/io/io.h"
#include "sorvane/pkg/wave/audio.h"

namespace sorvane::io::audio {

using ReadResult = io::ReadResult<wave::AudioPtr>;
using Reader = io::TypedReader<wave::AudioPtr>;
using ReaderPtr = std::shared_ptr<Reader>;
using ReaderFunc = io::TypedReaderFunc<wave::AudioPtr>;

inline ReaderPtr MakeReader(std::function<ReadResult()> fn) {
    return std::make_shared<ReaderFunc>(std::move(fn));
}

// A reader built over another one (re-cutting, channel mixing, change detection).
using TransformFunc = std::function<ReaderPtr(ReaderPtr)>;

}  // namespace sorvane::io::audio
