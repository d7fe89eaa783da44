// FFmpegInput: media files and network streams, demuxed by FFmpeg.
#pragma once

#include <memory>
#include <string>

#include "parvolet/ffmpeg_context.h"
#include "parvolet/stream_input.h"

namespace parvolet {

class FFmpegInput : public StreamInput {
  public:
    FFmpegInput(const std::string& typeName, std::shared_ptr<FFmpegContext> context);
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

  private:
    std::shared_ptr<FFmpegContext> context;
    std::string typeName;
    AVFormatContext* formatContext = nullptr;
    int videoStreamIndex = -1;
    int audioStreamIndex = -1;
};

}  // namespace parvolet
