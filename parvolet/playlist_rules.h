// The rules of HLS that FFmpeg's hls muxer does not keep by itself, applied to each playlist it
// writes before the file reaches the folder.
#pragma once

#include <string>

namespace parvolet {

// Returns `playlist` with "#EXT-X-TARGETDURATION" raised to at least 1 and at least every
// "#EXTINF" duration rounded to the nearest whole second; every other byte is kept. (The muxer
// rounds half-second segments down to a target duration of 0, which strict players refuse.)
std::string withValidTargetDuration(const std::string& playlist);

}  // namespace parvolet
