#include "parvolet/ffmpeg_input.h"

#include <utility>

#include "parvolet/console_log.h"

namespace parvolet {

FFmpegInput::FFmpegInput(const std::string& typeName, std::shared_ptr<FFmpegContext> context)
    : context(std::move(context)), typeName(typeName) {}

FFmpegInput::~FFmpegInput() {
    close();
}

bool FFmpegInput::open(const std::string& uri) {
    if (context->avformat_open_input(&formatContext, uri.c_str(), nullptr, nullptr) != 0) {
        ConsoleLog::error("Failed to open input: " + uri);
        return false;
    }
    if (context->avformat_find_stream_info(formatContext, nullptr) < 0) {
        ConsoleLog::error("Failed to find stream info");
        return false;
    }
    for (unsigned i = 0; i < formatContext->nb_streams; ++i) {
        const AVMediaType type = formatContext->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO) videoStreamIndex = static_cast<int>(i);
        if (type == AVMEDIA_TYPE_AUDIO) audioStreamIndex = static_cast<int>(i);
    }
    if (videoStreamIndex == -1) {
        ConsoleLog::error("No video stream found in input");
        return false;
    }
    return true;
}

bool FFmpegInput::readPacket(AVPacket* packet) {
    return formatContext != nullptr && context->av_read_frame(formatContext, packet) >= 0;
}

void FFmpegInput::close() {
    if (formatContext != nullptr) context->avformat_close_input(&formatContext);
    formatContext = nullptr;
}

}  // namespace parvolet
