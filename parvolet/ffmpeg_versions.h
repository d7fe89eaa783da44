// The FFmpeg library majors parvolet is built against; only these are ever loaded, because
// the program reads FFmpeg's structures directly and their layout changes between majors.
#pragma once

#include <string>

namespace parvolet {

// The major of library `baseName` ("avformat", "avcodec", ...) in the headers used at build
// time, or -1 for a name that is not one of the five.
int builtMajor(const std::string& baseName);

}  // namespace parvolet
