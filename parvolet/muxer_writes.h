// MuxerWrites: one pipeline's packets handed to the muxer, with the count of its answers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "parvolet/ffmpeg_context.h"

namespace parvolet {

// What became of one packet handed to the muxer.
enum class WriteResult { Written, Refused, Failed };

// Hands one pipeline's packets to the muxer and keeps count of its answers: a packet that the
// muxer refuses for its time stamps costs only that packet, but a stream whose packets are
// refused again and again (time stamps that jumped back for good) is broken.
class MuxerWrites {
  public:
    // `kind` names the stream in the log ("video", "audio"); `refusalLimit` packets refused in a
    // row make the stream broken.
    MuxerWrites(std::string kind, int refusalLimit)
        : kind(std::move(kind)), refusalLimit(refusalLimit) {}

    WriteResult write(FFmpegContext& context, AVFormatContext* output, AVPacket* packet);
    // True once a write failed because the output files can no longer be written.
    bool failed() const { return filesFailed; }
    // True once `refusalLimit` packets in a row were refused.
    bool refusedTooOften() const { return refusedInARow >= refusalLimit; }
    // Packets the muxer took since the last reset.
    int64_t written() const { return writtenCount; }
    void reset();

  private:
    std::string kind;
    int refusalLimit;
    int refusedInARow = 0;
    int64_t writtenCount = 0;
    bool filesFailed = false;
};

}  // namespace parvolet
