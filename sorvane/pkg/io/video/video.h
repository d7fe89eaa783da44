// Video readers: each Read gives the next image, a release function and an error.
#pragma once

#include <functional>
#include <memory>

#include "sorvane/pkg/image/image.h"
#include "sorvane/pkg/io/io.h"

namespace sorvane::io::video {

using ReadResult = io::ReadResult<image::ImagePtr>;
using Reader = io::TypedReader<image::ImagePtr>;
using ReaderPtr = std::shared_ptr<Reader>;
using ReaderFunc = io::TypedReaderFunc<image::ImagePtr>;

inline ReaderPtr MakeReader(std::function<ReadResult()> fn) {
    return std::make_shared<ReaderFunc>(std::move(fn));
}

// A reader built over another one (frame conversion, change detection).
using TransformFunc = std::function<ReaderPtr(ReaderPtr)>;

}  // namespace sorvane::io::video
