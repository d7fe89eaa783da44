// VideoPipeline: decides copy or re-encode for the input video and carries it to the muxer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"
#include "parvolet/processing_mode.h"

namespace parvolet {

// What became of one packet handed to the muxer.
enum class WriteResult { Written, Refused, Failed };

class VideoPipeline {
  public:
    explicit VideoPipeline(std::shared_ptr<FFmpegContext> context);

    // True when the input video must be transcoded (anything but H.264).
    bool analyzeCodec(AVStream* stream);
    bool setupDecoder(AVStream* stream);
    bool setupEncoder(AVStream* outputStream, const HLSConfig& config);
    bool setupBitstreamFilter(AVStream* inputStream, AVStream* outputStream, ProcessingMode mode,
                              AVRational timeBase);
    bool encodeFrame(AVFrame* frame, int64_t pts);
    bool writePacket(AVPacket* packet, AVFormatContext* output, int streamIndex,
                     AVRational sourceTimeBase, AVRational targetTimeBase);
    bool flushEncoder(AVFormatContext* output, int streamIndex);
    bool flushBitstreamFilter(AVFormatContext* output, int streamIndex, AVRational sourceTimeBase,
                              AVRational targetTimeBase);
    void reset();

    AVCodecContext* getDecoderContext() const { return decoder.get(); }
    AVCodecContext* getEncoderContext() const { return encoder.get(); }
    const std::string& getInputCodecName() const { return inputCodecName; }
    // True once a write failed because the output files can no longer be written; a packet
    // that the muxer refuses for its time stamps costs only that packet.
    bool outputFailed() const { return failed; }

  private:
    WriteResult writeFiltered(AVPacket* packet, AVFormatContext* output, int streamIndex,
                              AVRational sourceTimeBase, AVRational targetTimeBase);

    std::shared_ptr<FFmpegContext> context;
    AVCodecContextPtr decoder;
    AVCodecContextPtr encoder;
    BSFContextPtr bitstreamFilter;
    SwsContextPtr scaler;
    bool needsTranscode = false;
    int32_t inputCodecId = 0;
    std::string inputCodecName;
    HLSConfig config;
    bool failed = false;
};

// Hands one packet to the muxer: Written, Refused (invalid data for the muxer, e.g. time
// stamps out of order: that packet is lost) or Failed (the output cannot be written).
WriteResult writeToMuxer(FFmpegContext& context, AVFormatContext* output, AVPacket* packet);

}  // namespace parvolet
