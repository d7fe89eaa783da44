/*
 * Returns the major version that each of five FFmpeg library headers defined when the program was
 * built, by matching the base name exactly. Any other name, including one that differs only in
 * letter case, gives -1.
 */
#include "parvolet/ffmpeg_versions.h"

extern "C" {
#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/version.h>
#include <libswresample/version_major.h>
#include <libswscale/version_major.h>
}

namespace parvolet {

int builtMajor(const std::string& baseName) {
    if (baseName == "avformat") return LIBAVFORMAT_VERSION_MAJOR;
    if (baseName == "avcodec") return LIBAVCODEC_VERSION_MAJOR;
    if (baseName == "avutil") return LIBAVUTIL_VERSION_MAJOR;
    if (baseName == "swscale") return LIBSWSCALE_VERSION_MAJOR;
    if (baseName == "swresample") return LIBSWRESAMPLE_VERSION_MAJOR;
    return -1;
}

}  // namespace parvolet
