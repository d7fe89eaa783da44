// How the driver turns the input into H.264 for the HLS output.
#pragma once

#include <cstdint>

namespace parvolet {

enum class ProcessingMode : int32_t { REMUX = 0, TRANSCODE = 1, PROGRAMMATIC = 2 };

}  // namespace parvolet
