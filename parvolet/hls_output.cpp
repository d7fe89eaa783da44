// HLSOutput: the preliminary playlist, the "hls" muxer and the hooks through which it writes.
#include "parvolet/hls_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "parvolet/console_log.h"
#include "parvolet/playlist_rules.h"
#include "platform/linux/wholefile/whole_file.h"

namespace parvolet {

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isPlaylistName(std::string_view url) {
    return endsWith(url, ".m3u8") || endsWith(url, ".m3u8.tmp");
}

bool isSegmentName(std::string_view url) {
    return endsWith(url, ".ts");
}

// The muxer writes each playlist into a file of its own beside it, which it then renames over it.
bool isRenamedByMuxer(std::string_view url) {
    return endsWith(url, ".m3u8.tmp");
}

// Replaces the file at `path` whole (written beside it, then renamed over it), so that a reader
// that polls the file (a player, trevanik's readiness check) finds the old text or the new, never
// a file emptied or half written. Made as the segments are, with the umask's mode. False when any
// of it could not be written; nothing is left beside the file then.
bool replaceWholeFile(const std::string& path, const std::string& text) {
    platform::wholefile::ReplaceOptions options;
    options.mode = 0666;
    return platform::wholefile::replaceWhole(path, text, options).ok();
}

// Whether a line of the playlist is the tag that ends it.
bool hasEndTag(std::string_view text) {
    constexpr std::string_view tag = "#EXT-X-ENDLIST";
    for (std::size_t at = text.find(tag); at != std::string_view::npos;
         at = text.find(tag, at + 1)) {
        const std::string_view after = text.substr(at + tag.size());
        if ((at == 0 || text[at - 1] == '\n') &&
            (after.empty() || after.front() == '\n' || after.front() == '\r')) {
            return true;
        }
    }
    return false;
}

// The five lines of a playlist that lists nothing yet.
std::string preliminaryPlaylist(const HLSConfig& config) {
    return "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:" +
           std::to_string(config.segmentDuration) +
           "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:EVENT\n";
}

}  // namespace

bool endPlaylist(const HLSConfig& config) {
    const std::string path = config.outputDir + "/playlist.m3u8";
    std::string text;
    if (std::ifstream file(path, std::ios::binary); file) {
        std::ostringstream read;
        read << file.rdbuf();
        text = read.str();
    } else {
        text = preliminaryPlaylist(config);
    }
    if (hasEndTag(text)) return true;
    if (!text.empty() && text.back() != '\n') text += '\n';
    if (replaceWholeFile(path, text + "#EXT-X-ENDLIST\n")) return true;
    ConsoleLog::error("Failed to write HLS file: " + path);
    return false;
}

HLSOutput::HLSOutput(std::shared_ptr<FFmpegContext> context, const HLSConfig& config)
    : context(std::move(context)),
      config(config),
      formatContext(nullptr, AVFormatContextDeleter{this->context}) {}

HLSOutput::~HLSOutput() = default;

int HLSOutput::openOutputFile(AVFormatContext* format, AVIOContext** pb, const char* url, int flags,
                              AVDictionary** options) {
    (void)options;  // only network protocols take any
    auto* output = static_cast<HLSOutput*>(format->opaque);
    if ((flags & AVIO_FLAG_WRITE) != 0 && isPlaylistName(url)) {
        // A playlist is collected in memory and corrected before it is written.
        const int result = output->context->avio_open_dyn_buf(pb);
        if (result >= 0) output->openPlaylists[*pb] = url;
        return result;
    }
    int result = output->context->avio_open(pb, url, flags);
    if (result < 0 || (flags & AVIO_FLAG_WRITE) == 0) return result;
    auto file = std::make_unique<OpenFile>(OpenFile{output, url, nullptr});
    if (isSegmentName(url)) result = output->fillClockGaps(pb, *file);
    if (result >= 0) output->openFiles[*pb] = std::move(file);
    return result;
}

int HLSOutput::fillClockGaps(AVIOContext** pb, OpenFile& file) {
    constexpr int bufferSize = 65536;
    auto* buffer = static_cast<unsigned char*>(context->av_malloc(bufferSize));
    AVIOContext* filling =
        buffer == nullptr ? nullptr
                          : context->avio_alloc_context(buffer, bufferSize, 1, &file, nullptr,
                                                        &HLSOutput::writeSegmentBytes, nullptr);
    if (filling == nullptr) {
        context->av_free(buffer);
        context->avio_closep(pb);
        return AVERROR(ENOMEM);
    }
    file.file = *pb;
    *pb = filling;
    return 0;
}

int HLSOutput::writeSegmentBytes(void* opaque, AVIOWriteBuffer data, int size) {
    auto& file = *static_cast<OpenFile*>(opaque);
    HLSOutput& output = *file.owner;
    output.filledBytes.clear();
    output.pcrGapFiller.write(data, static_cast<size_t>(size), output.filledBytes);
    output.context->avio_write(file.file,
                               reinterpret_cast<const unsigned char*>(output.filledBytes.data()),
                               static_cast<int>(output.filledBytes.size()));
    return file.file->error < 0 ? file.file->error : size;
}

bool HLSOutput::closeClockGapFilling(AVIOContext* pb, OpenFile& file) {
    context->avio_flush(pb);
    const bool written = pb->error >= 0;
    filledBytes.clear();
    pcrGapFiller.finish(filledBytes);
    context->avio_write(file.file, reinterpret_cast<const unsigned char*>(filledBytes.data()),
                        static_cast<int>(filledBytes.size()));
    context->av_free(pb->buffer);
    context->avio_context_free(&pb);
    return written;
}

int HLSOutput::closeOutputFile(AVFormatContext* format, AVIOContext* pb) {
    auto* output = static_cast<HLSOutput*>(format->opaque);
    if (const auto playlist = output->openPlaylists.find(pb);
        playlist != output->openPlaylists.end()) {
        const std::string url = playlist->second;
        output->openPlaylists.erase(playlist);
        return output->closePlaylist(pb, url);
    }
    const auto open = output->openFiles.find(pb);
    if (open == output->openFiles.end()) return output->context->avio_closep(&pb);
    const std::unique_ptr<OpenFile> file = std::move(open->second);
    output->openFiles.erase(open);
    bool written = true;
    if (file->file != nullptr) {
        written = output->closeClockGapFilling(pb, *file);
        pb = file->file;
    }
    // Closing would flush the last buffer but drop its error, so it is flushed here first.
    output->context->avio_flush(pb);
    written = written && pb->error >= 0;
    const int result = output->context->avio_closep(&pb);
    if (written && result >= 0) return result;
    return output->reportWriteFailure(file->url, result);
}

int HLSOutput::closePlaylist(AVIOContext* pb, const std::string& url) {
    uint8_t* buffer = nullptr;
    const int size = context->avio_close_dyn_buf(pb, &buffer);
    const std::string text(reinterpret_cast<const char*>(buffer), size > 0 ? size : 0);
    context->av_free(buffer);
    const std::string corrected = withValidTargetDuration(text);
    const bool written = size >= 0 && (isRenamedByMuxer(url) ? writeRenamedByMuxer(url, corrected)
                                                             : replaceWholeFile(url, corrected));
    if (!written) return reportWriteFailure(url, size < 0 ? size : 0);
    return 0;
}

bool HLSOutput::writeRenamedByMuxer(const std::string& url, const std::string& text) {
    // Written as the muxer would have written it: the muxer's rename is then the playlist's one.
    AVIOContext* file = nullptr;
    if (context->avio_open(&file, url.c_str(), AVIO_FLAG_WRITE) < 0) return false;
    context->avio_write(file, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    context->avio_flush(file);
    const bool written = file->error >= 0;
    if (context->avio_closep(&file) >= 0 && written) return true;
    // Then the muxer's rename finds nothing, and the playlist stays whole as it was.
    ::unlink(url.c_str());
    return false;
}

int HLSOutput::reportWriteFailure(const std::string& url, int result) {
    ConsoleLog::error("Failed to write HLS file: " + url);
    fileWriteFailed = true;
    return result < 0 ? result : AVERROR(EIO);
}

bool HLSOutput::writePreliminaryPlaylist(const std::string& playlistPath) {
    return replaceWholeFile(playlistPath, preliminaryPlaylist(config));
}

bool HLSOutput::open(bool programmatic) {
    ConsoleLog::info("Setting up HLS output:");
    ConsoleLog::info("  Output dir: " + config.outputDir);
    // What the muxer cuts segments on, not the preliminary playlist's target duration.
    char segmentSeconds[32];
    std::snprintf(segmentSeconds, sizeof segmentSeconds, "%g", config.segmentTimeMs / 1000.0);
    ConsoleLog::info("  Segment duration: " + std::string(segmentSeconds) + " seconds");
    struct stat status {};
    if (::stat(config.outputDir.c_str(), &status) != 0) {
        ConsoleLog::info("Creating output directory...");
        ::mkdir(config.outputDir.c_str(), 0755);
    }
    playlistPath = config.outputDir + "/playlist.m3u8";
    ConsoleLog::info("Creating preliminary HLS playlist (prevents 404 race condition)");
    if (writePreliminaryPlaylist(playlistPath)) {
        ConsoleLog::info("Preliminary playlist created: " + playlistPath);
    } else {
        ConsoleLog::warn("Could not create preliminary playlist (non-fatal)");
    }
    ConsoleLog::info("Creating HLS output: " + playlistPath);

    AVFormatContext* allocated = nullptr;
    if (context->avformat_alloc_output_context2(&allocated, nullptr, "hls", playlistPath.c_str()) <
        0) {
        ConsoleLog::error("Failed to allocate output context");
        return false;
    }
    formatContext = AVFormatContextPtr(allocated, AVFormatContextDeleter{context});
    AVFormatContext* output = formatContext.get();
    output->opaque = this;
    output->io_open = &HLSOutput::openOutputFile;
    output->io_close2 = &HLSOutput::closeOutputFile;
    output->max_delay = config.muxDelayUs;
    pcrGapFiller = PcrGapFiller();
    if (programmatic) output->max_interleave_delta = config.pageInterleaveUs;
    return true;
}

bool HLSOutput::start(int32_t partNumber, bool live) {
    AVFormatContext* output = formatContext.get();
    const std::string segmentPattern =
        config.outputDir + "/part" + std::to_string(partNumber) + "_segment%03d.ts";
    const std::string segmentTime = std::to_string(config.segmentTimeMs / 1000.0);
    context->av_opt_set(output->priv_data, "hls_time", segmentTime.c_str(), 0);
    context->av_opt_set(output->priv_data, "hls_segment_filename", segmentPattern.c_str(), 0);
    context->av_opt_set(output->priv_data, "start_number", "0", 0);
    if (live) {
        if (!setLiveOptions()) return false;
    } else {
        // An event playlist that the muxer rewrites after every segment, so a player finds
        // the first entries long before the end; the trailer closes it with its end tag.
        context->av_opt_set(output->priv_data, "hls_list_size", "0", 0);
        context->av_opt_set(output->priv_data, "hls_playlist_type", "event", 0);
        ConsoleLog::info(
            "Configured for a file (event type, all segments kept, ends when the file ends)");
    }
    if ((output->oformat->flags & AVFMT_NOFILE) == 0) {
        if (context->avio_open(&output->pb, playlistPath.c_str(), AVIO_FLAG_WRITE) < 0) {
            ConsoleLog::error("Failed to open output file");
            return false;
        }
    }
    if (context->avformat_write_header(output, nullptr) < 0) {
        ConsoleLog::error("Failed to write output header");
        return false;
    }
    return true;
}

bool HLSOutput::setLiveOptions() {
    AVFormatContext* output = formatContext.get();
    const std::string listSize = std::to_string(config.playlistSize);
    context->av_opt_set(output->priv_data, "hls_playlist_type", "event", 0);
    context->av_opt_set(output->priv_data, "hls_list_size", listSize.c_str(), 0);
    const std::string& hlsFlags = config.hlsFlags;
    if (context->av_opt_set(output->priv_data, "hls_flags", hlsFlags.c_str(), 0) < 0) {
        ConsoleLog::error("Failed to set HLS flags: " + hlsFlags);
        return false;
    }
    // An event playlist keeps every segment, whatever the list size and delete flag say, so the
    // lines below promise no clean-up.
    const char* version = context->av_version_info();
    bool rapidChunking = false;
    if (version != nullptr && std::atoi(version) > 6) {
        const std::string withRapid = hlsFlags + "+rapid_chunking";
        if (context->av_opt_set(output->priv_data, "hls_flags", withRapid.c_str(), 0) == 0) {
            rapidChunking = true;
        } else {
            ConsoleLog::warn(
                "rapid_chunking flag not supported by this FFmpeg build, continuing without it");
            context->av_opt_set(output->priv_data, "hls_flags", hlsFlags.c_str(), 0);
        }
    }
    ConsoleLog::info(std::string("Configured for live streaming (event type, all segments kept") +
                     (rapidChunking ? ", rapid chunking)" : ")"));
    return true;
}

void HLSOutput::close() {
    if (!formatContext) return;
    AVFormatContext* output = formatContext.get();
    if (output->pb != nullptr && (output->oformat->flags & AVFMT_NOFILE) == 0) {
        context->avio_closep(&output->pb);
        ConsoleLog::info("Closed output file");
    }
    formatContext.reset();
    ConsoleLog::info("Freed output format context");
}

}  // namespace parvolet
