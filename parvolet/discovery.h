// Discovery of an OBS Studio installation or a standalone FFmpeg folder holding the FFmpeg
// libraries that parvolet was built against.
#pragma once

#include <string>
#include <vector>

namespace parvolet {

struct FFmpegLocation {
    std::string obsExecutablePath;
    std::string obsPluginsDir;
    std::string ffmpegLibDir;
    std::string cefPath;
    std::string cefSubprocessPath;
    bool found = false;
    std::string sourceName;
};

// The folders searched, in order. OBS candidates are installation roots R with R/bin/obs.
struct DiscoveryCandidates {
    std::vector<std::string> obsRoots;
    std::vector<std::string> ffmpegDirs;

    static DiscoveryCandidates standard();
};

FFmpegLocation detectFFmpeg(
    const DiscoveryCandidates& candidates = DiscoveryCandidates::standard());
FFmpegLocation findObsStudio(const std::vector<std::string>& roots);
FFmpegLocation findSystemFFmpeg(const std::vector<std::string>& folders);
bool hasFFmpegLibraries(const std::string& folder);
// Names (not paths) of the avformat library files of the built-against major in `folder`,
// greatest first.
std::vector<std::string> listFFmpegLibraries(const std::string& folder);

}  // namespace parvolet
