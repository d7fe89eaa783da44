// HLSConfig: every setting of one run, filled once by main and copied by every stage. The run's
// arguments come from the command line; every other setting has its entry in the tables below
// (name, default, unit and why), whose defaults the constructor applies, and the environment
// variables that change some of them are read once, by readEnvironment.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace parvolet {

struct HLSConfig {
    // Every setting at its table's default.
    HLSConfig();
    // The settings that the environment names (PARVOLET_CHROMIUM, PARVOLET_XVFB).
    void readEnvironment();

    // The run's arguments.
    std::string inputUri;
    std::string outputDir;
    bool enableJavaScript = true;

    // The output.
    int32_t segmentDuration = 0;
    int32_t segmentTimeMs = 0;
    int32_t playlistSize = 0;
    int32_t muxDelayUs = 0;
    int32_t pageInterleaveUs = 0;
    int32_t emptyReads = 0;
    int32_t refusedPackets = 0;
    int32_t soundOverlapMs = 0;
    std::string hlsFlags;
    // Encoding.
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;
    int32_t videoBitrate = 0;
    int32_t keyframeInterval = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t audioBitrate = 0;
    int32_t pageEncoderThreads = 0;
    std::string pagePreset;
    std::string pageTune;
    // Inputs.
    int32_t opensOfOneAddress = 0;
    int32_t nestingBytes = 0;
    // Web pages.
    int32_t firstLoadLimitMs = 0;
    int32_t lateSoundMs = 0;
    int32_t devToolsCallLimitMs = 0;
    int32_t screencastQuality = 0;
    int32_t browserBarsRoom = 0;
    int32_t windowCheckMs = 0;
    int32_t firstSoundLateMs = 0;
    int32_t bufferedSoundSeconds = 0;
    std::string chromium;
    std::string xServer;
    std::string soundServer;
    std::string soundRecorder;
};

// One number of the run.
struct NumberSetting {
    std::string_view name;
    int32_t HLSConfig::*field;
    int32_t defaultValue;
    std::string_view unit;
    std::string_view why;
};

// One text of the run; `environment` names the variable that replaces the default, when set (and,
// unless `emptyAllowed`, not empty).
struct TextSetting {
    std::string_view name;
    std::string HLSConfig::*field;
    std::string_view defaultValue;
    std::string_view environment;
    bool emptyAllowed;
    std::string_view why;
};

std::span<const NumberSetting> numberSettings();
std::span<const TextSetting> textSettings();

}  // namespace parvolet
