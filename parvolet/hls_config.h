// HLSConfig: the settings of one run, filled once by main and copied by every stage.
#pragma once

#include <cstdint>
#include <string>

namespace parvolet {

struct HLSConfig {
    std::string inputUri;
    std::string outputDir;
    int32_t segmentDuration = 2;
    int32_t playlistSize = 3;
    int32_t width = 1280;
    int32_t height = 720;
    int32_t fps = 30;
    int32_t videoBitrate = 2500000;
    int32_t keyframeInterval = 15;
    int32_t sampleRate = 44100;
    int32_t channels = 2;
    int32_t audioBitrate = 128000;
    bool enableJavaScript = true;
};

}  // namespace parvolet
