// VideoPipeline: decides copy or re-encode for the input video and carries it to the muxer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"
#include "parvolet/muxer_writes.h"
#include "parvolet/processing_mode.h"

namespace parvolet {

class VideoPipeline {
  public:
    VideoPipeline(std::shared_ptr<FFmpegContext> context, const HLSConfig& config);

    // True when the input video must be transcoded (anything but H.264).
    bool analyzeCodec(AVStream* stream);
    bool setupDecoder(AVStream* stream);
    bool setupEncoder(AVStream* outputStream);
    bool setupBitstreamFilter(AVStream* inputStream, AVStream* outputStream, ProcessingMode mode,
                              AVRational timeBase);
    bool encodeFrame(AVFrame* frame, int64_t pts);
    // The encoder's next packet (avcodec_receive_packet's result), lasting one picture of the
    // encoder's clock when the encoder gives it no duration.
    int receiveEncodedPacket(AVPacket* packet);
    bool writePacket(AVPacket* packet, AVFormatContext* output, int streamIndex,
                     AVRational sourceTimeBase, AVRational targetTimeBase);
    bool flushEncoder(AVFormatContext* output, int streamIndex);
    bool flushBitstreamFilter(AVFormatContext* output, int streamIndex, AVRational sourceTimeBase,
                              AVRational targetTimeBase);
    void reset();

    AVCodecContext* getDecoderContext() const { return decoder.get(); }
    AVCodecContext* getEncoderContext() const { return encoder.get(); }
    const std::string& getInputCodecName() const { return inputCodecName; }
    bool outputFailed() const { return writes.failed(); }
    bool packetsRefused() const { return writes.refusedTooOften(); }
    int64_t packetsWritten() const { return writes.written(); }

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
    MuxerWrites writes;
};

}  // namespace parvolet
