/*
 * Helpers shared by the page encoders: each adds or updates an encoder's stream description,
 * drains an encoder's held packets, or frees an encoder while dropping its held packets.
 */
#include "parvolet/browser/page_encoder.h"

#include <utility>

namespace parvolet::browser {

bool describeEncoder(FFmpegContext& context, AVFormatContext* description,
                     const AVCodecContext* encoder, int32_t& index, bool recreate) {
    AVStream* stream = nullptr;
    if (!recreate) {
        stream = context.avformat_new_stream(description, nullptr);
        if (stream == nullptr) return false;
        index = stream->index;
    } else if (index >= 0 && index < static_cast<int>(description->nb_streams)) {
        stream = description->streams[index];
    }
    if (stream != nullptr) {
        stream->time_base = encoder->time_base;
        context.avcodec_parameters_from_context(stream->codecpar, encoder);
    }
    return true;
}

void drainEncoder(const std::shared_ptr<FFmpegContext>& context, AVCodecContext* encoder,
                  int32_t index, std::deque<AVPacketPtr>& packets) {
    if (encoder == nullptr) return;
    // A null frame starts draining. Packets are then received until the encoder has none left, or
    // a packet cannot be allocated.
    context->avcodec_send_frame(encoder, nullptr);
    for (;;) {
        AVPacketPtr packet(context->av_packet_alloc(), AVPacketDeleter{context});
        if (!packet || context->avcodec_receive_packet(encoder, packet.get()) != 0) return;
        packet->stream_index = index;
        // A packet with no duration is given one tick, so that no packet lasts zero.
        if (packet->duration <= 0) packet->duration = 1;
        packets.push_back(std::move(packet));
    }
}

bool freeEncoder(const std::shared_ptr<FFmpegContext>& context, AVCodecContextPtr& encoder) {
    if (!encoder) return false;
    std::deque<AVPacketPtr> discarded;
    // Drained before the reset so that the held packets are freed with it; index -1 marks them as
    // belonging to no stream.
    drainEncoder(context, encoder.get(), -1, discarded);
    encoder.reset();
    return true;
}

}  // namespace parvolet::browser
