// Whether a program's address names a remote resource (a URL with a scheme and a host).
#pragma once

#include <string_view>

namespace trevanik::obsclient::switcher {

// True for "rtmp://host/app", "srt://:9000", "https://x"; false for file paths such as
// "D:\media\a.mp4" or "/home/a.mp4", relative paths, and "file:///a.mp4" (no host).
bool isRemoteAddress(std::string_view uri);

}  // namespace trevanik::obsclient::switcher
