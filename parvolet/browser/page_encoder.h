// What every encoder of a page's packets shares: its stream in the description of the input's
// streams, and the packets it still holds when its part ends (written at the end of the run,
// dropped at a reload).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "parvolet/ffmpeg_context.h"

namespace parvolet::browser {

// Adds a stream that describes `encoder` to `description` and sets `index` to it; after a rebuild
// (`recreate`) updates the stream at `index` instead, and never adds one. False when no stream
// could be added.
bool describeEncoder(FFmpegContext& context, AVFormatContext* description,
                     const AVCodecContext* encoder, int32_t& index, bool recreate);

// Ends the encoder's input and appends what it still holds to `packets`, as packets of stream
// `index` lasting at least one tick of its clock.
void drainEncoder(const std::shared_ptr<FFmpegContext>& context, AVCodecContext* encoder,
                  int32_t index, std::deque<AVPacketPtr>& packets);

// Frees the encoder with what it still holds, which belongs to a part that has ended and is not
// written; false when there was none.
bool freeEncoder(const std::shared_ptr<FFmpegContext>& context, AVCodecContextPtr& encoder);

}  // namespace parvolet::browser
