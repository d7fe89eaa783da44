// Folders that hold the real FFmpeg libraries of this machine under the names of a given
// layout, so that discovery and loading can be tested without touching system folders.
#pragma once

#include <filesystem>
#include <string>

#include "parvolet/ffmpeg_versions.h"
#include "platform/linux/dynlib/dynlib.h"

namespace parvolet::test {

inline const std::string systemFFmpegDir = "/usr/lib/x86_64-linux-gnu";

// "libX.so.N" for the major this program is built against.
inline std::string builtName(const std::string& base) {
    return platform::dynlib::versionedName(base, builtMajor(base));
}

// Links `dir/name` to the real library `base` of the built-against major.
inline void linkRealLibrary(const std::string& dir, const std::string& base,
                            const std::string& name) {
    std::filesystem::create_symlink(systemFFmpegDir + "/" + builtName(base), dir + "/" + name);
}

inline void linkAllRealLibraries(const std::string& dir) {
    for (const char* base : {"avformat", "avcodec", "avutil", "swscale", "swresample"}) {
        linkRealLibrary(dir, base, builtName(base));
    }
}

}  // namespace parvolet::test
