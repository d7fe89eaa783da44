// AudioPipeline: copies the input's audio, or (when the video is transcoded) makes it AAC.
#pragma once

#include <cstdint>
#include <memory>

#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"
#include "parvolet/muxer_writes.h"
#include "parvolet/sample_queue.h"

namespace parvolet {

class AudioPipeline {
  public:
    AudioPipeline(std::shared_ptr<FFmpegContext> context, const HLSConfig& config);

    bool setup(AVStream* inputStream, AVStream* outputStream, int inputStreamIndex,
               AVFormatContext* inputFormat);
    bool processPacket(AVPacket* packet, AVFormatContext* input, AVFormatContext* output,
                       int inputStreamIndex, int outputStreamIndex);
    bool flush(AVFormatContext* output, int outputStreamIndex);
    bool encodeFrame(AVFrame* decoded, AVFormatContext* output, int outputStreamIndex);
    void assignTimestamp(const AVFrame* decoded, AVFrame* converted);
    void reset();

    bool outputFailed() const { return writes.failed(); }
    bool packetsRefused() const { return writes.refusedTooOften(); }
    int64_t packetsWritten() const { return writes.written(); }

  private:
    // Encodes queued samples in frames of the encoder's size; `all` also sends a shorter
    // last frame.
    bool encodeQueued(AVFormatContext* output, int outputStreamIndex, bool all);
    void writeEncoded(AVFormatContext* output, int outputStreamIndex, AVPacket* packet);
    // A copied packet that begins within what has been written already, by no more than
    // `maxOverlapMilliseconds`: the first packet of a list's next file (the encoder's priming).
    bool overlapsWritten(const AVPacket& packet, AVRational timeBase) const;

    const int64_t maxOverlapMilliseconds;

    std::shared_ptr<FFmpegContext> context;
    AVCodecContextPtr decoder;
    AVCodecContextPtr encoder;
    SwrContextPtr resampler;
    AVFramePtr convertedFrame;
    bool needsTranscode = false;
    int32_t inputCodecId = 0;
    int32_t inputStreamIndex = -1;
    AVFormatContext* inputFormat = nullptr;
    int64_t lastPts = 0;
    // Copying: the decode time of the last packet the muxer took, in the output's time base.
    int64_t lastCopiedDts = AV_NOPTS_VALUE;
    bool hasTimestamp = false;
    bool noPtsWarned = false;
    SampleQueue queue;
    MuxerWrites writes;
};

}  // namespace parvolet
