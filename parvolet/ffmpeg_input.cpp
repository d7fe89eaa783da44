#include "parvolet/ffmpeg_input.h"

#include <array>
#include <string_view>
#include <utility>

#include "parvolet/console_log.h"

namespace parvolet {

namespace {

// FFmpeg's readers that take text (notes, ANSI art, binary text screens) and make pictures of
// it: a preview of such a file would show whatever the file says, passwords included.
constexpr std::array<std::string_view, 5> textPictureReaders = {"tty", "bin", "xbin", "adf", "idf"};

// The text-picture reader among a demuxer's comma-separated names, or empty.
std::string_view textPictureReader(std::string_view names) {
    while (!names.empty()) {
        const size_t comma = names.find(',');
        const std::string_view name = names.substr(0, comma);
        for (const std::string_view reader : textPictureReaders) {
            if (name == reader) return reader;
        }
        names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    }
    return {};
}

}  // namespace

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
    // Refused before probing, which would already draw the first picture.
    if (const std::string_view reader = textPictureReader(formatContext->iformat->name);
        !reader.empty()) {
        ConsoleLog::error("Input is text, not media: FFmpeg would draw it as pictures (format \"" +
                          std::string(reader) + "\"): " + uri);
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
