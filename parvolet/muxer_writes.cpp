#include "parvolet/muxer_writes.h"

#include <string>

#include "parvolet/console_log.h"

namespace parvolet {

namespace {

WriteResult writeToMuxer(FFmpegContext& context, AVFormatContext* output, AVPacket* packet) {
    const int result = context.av_interleaved_write_frame(output, packet);
    if (result >= 0) return WriteResult::Written;
    // EINVAL is the muxer refusing this packet (time stamps out of order); anything else
    // means the segment or playlist files can no longer be written.
    return result == AVERROR(EINVAL) ? WriteResult::Refused : WriteResult::Failed;
}

}  // namespace

WriteResult MuxerWrites::write(FFmpegContext& context, AVFormatContext* output, AVPacket* packet) {
    const WriteResult result = writeToMuxer(context, output, packet);
    if (result == WriteResult::Failed) filesFailed = true;
    if (result == WriteResult::Written) ++writtenCount;
    if (result != WriteResult::Refused) {
        refusedInARow = 0;
        return result;
    }
    if (++refusedInARow == refusalLimit) {
        ConsoleLog::error("HLS output refused " + std::to_string(refusalLimit) + " " + kind +
                          " packets in a row: the input's time stamps are broken");
    }
    return result;
}

void MuxerWrites::reset() {
    refusedInARow = 0;
    writtenCount = 0;
    filesFailed = false;
}

}  // namespace parvolet
