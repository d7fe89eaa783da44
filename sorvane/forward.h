// Capture-layer types that other parts of the program only pass along.
#pragma once

namespace sorvane {
class LocalTrack;
class CodecSelector;
}  // namespace sorvane
