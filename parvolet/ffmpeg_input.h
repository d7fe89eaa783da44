// FFmpegInput: media files and network streams, demuxed by FFmpeg.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"
#include "parvolet/stream_input.h"

namespace parvolet {

class FFmpegInput : public StreamInput {
  public:
    FFmpegInput(const std::string& typeName, std::shared_ptr<FFmpegContext> context,
                const HLSConfig& config);
    ~FFmpegInput() override;

    bool open(const std::string& uri) override;
    bool readPacket(AVPacket* packet) override;
    void close() override;
    AVFormatContext* getFormatContext() override { return formatContext; }
    int getVideoStreamIndex() override { return videoStreamIndex; }
    int getAudioStreamIndex() override { return audioStreamIndex; }
    bool isLive() override { return typeName != "file"; }
    std::string getTypeName() override { return typeName; }
    bool isProgrammatic() const override { return false; }
    void setInterruptCallback(std::function<bool()> callback) override {
        interruptCallback = std::move(callback);
    }

    // True once the input has been refused as a loop of lists while it was read.
    bool hasFailed() const override { return nestedTooDeep; }

  private:
    // FFmpeg asks this before and during every wait and transfer of the input, nested readers
    // (the entries of a list, the segments of a playlist) included: true ends the call.
    static int shouldStop(void* self);
    // Every address the demuxer opens by itself (a playlist's variants and segments) comes
    // through here, so that a loop of playlists is seen.
    static int openNested(AVFormatContext* format, AVIOContext** pb, const char* url, int flags,
                          AVDictionary** options);

    std::shared_ptr<FFmpegContext> context;
    std::string typeName;
    // Bounds on loops of lists (see HLSConfig's "opens of one address" and "nesting depth").
    int maxOpensOfOneAddress;
    long maxNestingBytes;
    AVFormatContext* formatContext = nullptr;
    int videoStreamIndex = -1;
    int audioStreamIndex = -1;
    std::function<bool()> interruptCallback;
    // FFmpeg's own way of opening an address, which openNested hands on to.
    int (*defaultOpen)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;
    // While the input opens: how often each address was opened, and the one opened too often.
    bool opening = false;
    std::map<std::string, int> opens;
    std::string loopingAddress;
    // Where the input was opened on the stack, and whether FFmpeg went too far below it.
    const char* stackBase = nullptr;
    bool nestedTooDeep = false;
    // While the input opens and its streams are found: whether a stop came, and FFmpeg's log
    // level before it came.
    bool settingUp = false;
    bool stoppedWhileOpening = false;
    int logLevel = AV_LOG_WARNING;
};

}  // namespace parvolet
