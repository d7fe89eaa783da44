/*
 * Maps a source address to an input kind and builds the matching StreamInput. detectInputType
 * reads the kind from the address's scheme. createInput hands file and network kinds to
 * FFmpegInput and web addresses to the browser input, each with the given shared FFmpegContext.
 */
#include "parvolet/input_factory.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "parvolet/browser/browser_input.h"
#include "parvolet/console_log.h"
#include "parvolet/ffmpeg_input.h"

namespace parvolet {

std::string detectInputType(const std::string& uri) {
    std::string lower = uri;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    const auto startsWith = [&lower](std::string_view prefix) {
        return std::string_view(lower).substr(0, prefix.size()) == prefix;
    };
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> schemes = {{
        {"srt://", "srt"},
        {"rtmp://", "rtmp"},
        {"rtmps://", "rtmp"},
        {"ndi://", "ndi"},
        {"rtsp://", "rtsp"},
        {"rtsps://", "rtsp"},
        {"udp://", "udp"},
    }};
    for (const auto& [prefix, type] : schemes) {
        if (startsWith(prefix)) return std::string(type);
    }
    if (!startsWith("http://") && !startsWith("https://")) return "file";
    return "browser";
}

std::unique_ptr<StreamInput> createInput(const std::string& uri, const HLSConfig& config,
                                         std::shared_ptr<FFmpegContext> context) {
    const std::string type = detectInputType(uri);
    ConsoleLog::info("Detected input type: " + type);
    if (type == "file" || type == "rtmp" || type == "rtsp" || type == "srt" || type == "ndi" ||
        type == "udp") {
        return std::make_unique<FFmpegInput>(type, std::move(context), config);
    }
    if (type == "browser")
        return std::make_unique<browser::BrowserInput>(config, std::move(context));
    ConsoleLog::error("Unsupported input type: " + type);
    return nullptr;
}

}  // namespace parvolet
