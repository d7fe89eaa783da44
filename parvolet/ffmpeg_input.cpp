#include "parvolet/ffmpeg_input.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "parvolet/console_log.h"

namespace parvolet {

namespace {

// FFmpeg's readers that take text (notes, ANSI art, binary text screens) and make pictures of
// it: a preview of such a file would show whatever the file says, passwords included.
constexpr std::array<std::string_view, 5> textPictureReaders = {"tty", "bin", "xbin", "adf", "idf"};

// Calls `each` with every name of a demuxer's comma-separated list.
template <class Each>
void forEachName(std::string_view names, Each each) {
    while (!names.empty()) {
        const size_t comma = names.find(',');
        each(names.substr(0, comma));
        names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    }
}

// The text-picture reader among a demuxer's names, or empty.
std::string_view textPictureReader(std::string_view names) {
    std::string_view found;
    forEachName(names, [&](std::string_view name) {
        for (const std::string_view reader : textPictureReaders) {
            if (name == reader) found = reader;
        }
    });
    return found;
}

// The names of every demuxer but the text-picture readers, as a format whitelist. FFmpeg hands
// the whitelist down to each reader it opens for a list or playlist (concat, HLS, DASH), so text
// that one of those names is refused as well as text given directly.
std::string mediaReaderWhitelist(const FFmpegContext& context) {
    std::string whitelist;
    void* state = nullptr;
    while (const AVInputFormat* format = context.av_demuxer_iterate(&state)) {
        if (!textPictureReader(format->name).empty()) continue;
        if (!whitelist.empty()) whitelist += ',';
        whitelist += format->name;
    }
    return whitelist;
}

// FFmpeg's text for an error code, worded as the system's own error texts are.
std::string errorText(const FFmpegContext& context, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (context.av_strerror(code, text, sizeof text) < 0 || text[0] == 0) {
        return "error " + std::to_string(code);
    }
    std::string worded = text;
    if (worded[0] >= 'A' && worded[0] <= 'Z') worded[0] = static_cast<char>(worded[0] + 32);
    return worded;
}

// A local file that reads as a concat list without the line that makes it one: its first line
// that is neither empty nor a comment is a "file" directive.
bool lacksConcatHeader(const std::string& path) {
    // Its first 4 KiB: a large file that failed to open, and has no line end, is not read whole.
    std::string head(4096, '\0');
    std::ifstream file(path, std::ios::binary);
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(file.gcount()));
    std::istringstream lines(head);
    std::string line;
    for (int count = 0; count < 64 && std::getline(lines, line); ++count) {
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        return line.compare(start, 5, "file ") == 0 || line.compare(start, 5, "file\t") == 0;
    }
    return false;
}

// The reader FFmpeg would pick for a local file, probed as opening the file probes it; empty
// when none fits. Opening asks no more: this only names the reader that the whitelist refuses.
std::string probedReader(const FFmpegContext& context, const std::string& uri) {
    AVIOContext* io = nullptr;
    if (context.avio_open(&io, uri.c_str(), AVIO_FLAG_READ) < 0) return {};
    const AVInputFormat* format = nullptr;
    const int score = context.av_probe_input_buffer2(io, &format, uri.c_str(), nullptr, 0, 0);
    context.avio_closep(&io);
    return score >= 0 && format != nullptr ? format->name : "";
}

}  // namespace

FFmpegInput::FFmpegInput(const std::string& typeName, std::shared_ptr<FFmpegContext> context,
                         const HLSConfig& config)
    : context(std::move(context)),
      typeName(typeName),
      maxOpensOfOneAddress(config.opensOfOneAddress),
      maxNestingBytes(config.nestingBytes) {}

FFmpegInput::~FFmpegInput() {
    close();
}

bool FFmpegInput::open(const std::string& uri) {
    if (typeName == "file") {
        const std::string_view reader = textPictureReader(probedReader(*context, uri));
        if (!reader.empty()) {
            ConsoleLog::error(
                "Input is text, not media: FFmpeg would draw it as pictures (format \"" +
                std::string(reader) + "\"): " + uri);
            return false;
        }
    }
    formatContext = context->avformat_alloc_context();
    if (formatContext == nullptr ||
        context->av_opt_set(formatContext, "format_whitelist",
                            mediaReaderWhitelist(*context).c_str(), 0) < 0) {
        ConsoleLog::error("Failed to open input: " + uri);
        return false;
    }
    // A stream that takes the connection and never answers would otherwise hold every call
    // below, and the run with it, deaf to a stop.
    formatContext->interrupt_callback = {&FFmpegInput::shouldStop, this};
    formatContext->opaque = this;
    stackBase = static_cast<const char*>(__builtin_frame_address(0));
    defaultOpen = formatContext->io_open;
    formatContext->io_open = &FFmpegInput::openNested;
    opening = true;
    settingUp = true;
    logLevel = context->av_log_get_level();
    // On failure FFmpeg frees the context and clears the pointer.
    const int opened = context->avformat_open_input(&formatContext, uri.c_str(), nullptr, nullptr);
    opening = false;
    opens.clear();
    const bool found =
        opened == 0 && context->avformat_find_stream_info(formatContext, nullptr) >= 0;
    settingUp = false;
    context->av_log_set_level(logLevel);
    if (!loopingAddress.empty()) {
        ConsoleLog::error("Input refused: the playlist " + loopingAddress +
                          " names itself, directly or through other playlists");
        return false;
    }
    if (nestedTooDeep) return false;
    if (stoppedWhileOpening && !found) {
        ConsoleLog::info("Stopped while opening the input: " + uri);
        return false;
    }
    if (opened != 0) {
        const bool concatList =
            typeName == "file" && opened == AVERROR_INVALIDDATA && lacksConcatHeader(uri);
        ConsoleLog::error("Failed to open input: " + uri + ": " +
                          (concatList ? "a concat list begins with the line \"ffconcat version "
                                        "1.0\", which this one lacks"
                                      : errorText(*context, opened)));
        return false;
    }
    if (!found) {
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

int FFmpegInput::shouldStop(void* self) {
    auto* input = static_cast<FFmpegInput*>(self);
    if (!input->loopingAddress.empty() || input->nestedTooDeep) return 1;
    const auto* here = static_cast<const char*>(__builtin_frame_address(0));
    if (input->stackBase - here > input->maxNestingBytes) {
        input->nestedTooDeep = true;
        ConsoleLog::error("Input refused: a list names itself, directly or through other lists");
        return 1;
    }
    if (!input->interruptCallback || !input->interruptCallback()) return 0;
    if (input->settingUp && !input->stoppedWhileOpening) {
        input->stoppedWhileOpening = true;
        // What FFmpeg says of the transfers the stop cuts short is no failure.
        input->context->av_log_set_level(AV_LOG_QUIET);
    }
    return 1;
}

int FFmpegInput::openNested(AVFormatContext* format, AVIOContext** pb, const char* url, int flags,
                            AVDictionary** options) {
    auto* input = static_cast<FFmpegInput*>(format->opaque);
    if (input->opening && ++input->opens[url] > input->maxOpensOfOneAddress) {
        if (input->loopingAddress.empty()) input->loopingAddress = url;
        return AVERROR(ELOOP);
    }
    return input->defaultOpen(format, pb, url, flags, options);
}

bool FFmpegInput::readPacket(AVPacket* packet) {
    return formatContext != nullptr && context->av_read_frame(formatContext, packet) >= 0;
}

void FFmpegInput::close() {
    if (formatContext != nullptr) context->avformat_close_input(&formatContext);
    formatContext = nullptr;
}

}  // namespace parvolet
