// Names of the pixel formats that capture devices deliver and property sets carry.
#pragma once

#include <string>

namespace sorvane::frame {

// The frame format of a property set (prop::Video::FrameFormat); empty when unknown.
using Format = std::string;

inline const Format FormatI420 = "I420";
inline const Format FormatI444 = "I444";
inline const Format FormatNV12 = "NV12";
inline const Format FormatNV21 = "NV21";
inline const Format FormatYUY2 = "YUY2";
inline const Format FormatYUYV = "YUYV";
inline const Format FormatUYVY = "UYVY";
inline const Format FormatRGBA = "RGBA";
inline const Format FormatMJPEG = "MJPEG";

}  // namespace sorvane::frame
