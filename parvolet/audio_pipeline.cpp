/*
 * Carries one input audio stream into the HLS output. AAC is remuxed packet by packet; any other
 * codec is decoded, resampled to the AAC encoder's format, gathered in a sample queue and
 * re-encoded in encoder-sized frames. `setup` must run first and chooses the mode. `processPacket`
 * then runs for each input packet, `flush` drains decoder, queue and encoder at the end, and
 * `reset` clears the per-input state so `setup` can run again. All writes go through one
 * MuxerWrites, whose failure and refusal counts the accessors report.
 */
#include "parvolet/audio_pipeline.h"

#include <string>
#include <utility>

#include "parvolet/console_log.h"

namespace parvolet {

// The deleters take `this->context`, the member, because the parameter has already been moved
// from; this works only because `context` is declared before the codec, resampler and frame
// members.
AudioPipeline::AudioPipeline(std::shared_ptr<FFmpegContext> context, const HLSConfig& config)
    : maxOverlapMilliseconds(config.soundOverlapMs),
      context(std::move(context)),
      decoder(nullptr, AVCodecContextDeleter{this->context}),
      encoder(nullptr, AVCodecContextDeleter{this->context}),
      resampler(nullptr, SwrContextDeleter{this->context}),
      convertedFrame(nullptr, AVFrameDeleter{this->context}),
      writes("audio", config.refusedPackets) {}

bool AudioPipeline::setup(AVStream* inputStream, AVStream* outputStream, int streamIndex,
                          AVFormatContext* format) {
    if (!context || !context->initialized) {
        ConsoleLog::error("FFmpegContext not initialized");
        return false;
    }
    inputFormat = format;
    inputStreamIndex = streamIndex;
    inputCodecId = inputStream->codecpar->codec_id;
    // AAC is copied as is: only the codec parameters and time base move to the output, and no
    // decoder or encoder is made, which is why `flush` returns at once in this mode.
    if (inputCodecId == AV_CODEC_ID_AAC) {
        ConsoleLog::info("Audio is AAC - will REMUX (copy without transcoding)");
        needsTranscode = false;
        if (context->avcodec_parameters_copy(outputStream->codecpar, inputStream->codecpar) < 0) {
            ConsoleLog::error("Failed to copy audio codec parameters");
            return false;
        }
        outputStream->time_base = inputStream->time_base;
        return true;
    }
    ConsoleLog::warn("Audio codec ID " + std::to_string(inputCodecId) +
                     " (non-AAC) - will TRANSCODE to AAC");
    needsTranscode = true;

    const AVCodec* decoderCodec = context->avcodec_find_decoder(inputStream->codecpar->codec_id);
    if (decoderCodec == nullptr) {
        ConsoleLog::error("Audio decoder not found for codec " + std::to_string(inputCodecId));
        return false;
    }
    decoder.reset(context->avcodec_alloc_context3(decoderCodec));
    if (!decoder) {
        ConsoleLog::error("Failed to allocate audio decoder context");
        return false;
    }
    if (context->avcodec_parameters_to_context(decoder.get(), inputStream->codecpar) < 0) {
        ConsoleLog::error("Failed to copy audio codec parameters to decoder");
        return false;
    }
    if (context->avcodec_open2(decoder.get(), decoderCodec, nullptr) < 0) {
        ConsoleLog::error("Failed to open audio decoder");
        return false;
    }
    ConsoleLog::info("Audio decoder opened for transcoding");

    const AVCodec* encoderCodec = context->avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (encoderCodec == nullptr) {
        ConsoleLog::error("AAC encoder not found");
        return false;
    }
    ConsoleLog::info("Setting up AAC audio encoder");
    encoder.reset(context->avcodec_alloc_context3(encoderCodec));
    if (!encoder) {
        ConsoleLog::error("Failed to allocate audio encoder context");
        return false;
    }
    // The encoder keeps the input's sample rate and channel layout, so the resampler only changes
    // the sample format. That format is the encoder's first supported one, or FLTP when the codec
    // lists none.
    encoder->sample_rate = inputStream->codecpar->sample_rate;
    context->av_channel_layout_copy(&encoder->ch_layout, &inputStream->codecpar->ch_layout);
    encoder->sample_fmt =
        encoderCodec->sample_fmts != nullptr ? encoderCodec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    encoder->bit_rate = 128000;
    // A time base of 1/sample_rate makes one tick one sample: at 48000 Hz, a frame of 1024 samples
    // advances pts by 1024.
    encoder->time_base = AVRational{1, encoder->sample_rate};
    if (context->avcodec_open2(encoder.get(), encoderCodec, nullptr) < 0) {
        ConsoleLog::error("Failed to open audio encoder");
        return false;
    }
    if (context->avcodec_parameters_from_context(outputStream->codecpar, encoder.get()) < 0) {
        ConsoleLog::error("Failed to copy audio encoder parameters to output stream");
        return false;
    }
    outputStream->time_base = encoder->time_base;
    ConsoleLog::info("Audio encoder configured: AAC, " + std::to_string(encoder->sample_rate) +
                     " Hz, " + std::to_string(encoder->bit_rate / 1000) + " kbps");

    SwrContext* allocated = context->swr_alloc();
    if (allocated == nullptr) {
        ConsoleLog::error("Failed to allocate SwrContext");
        return false;
    }
    SwrContextPtr candidate(allocated, SwrContextDeleter{context});
    // The options are set on the context that `candidate` already owns, through `allocated`.
    if (context->swr_alloc_set_opts2(&allocated, &encoder->ch_layout, encoder->sample_fmt,
                                     encoder->sample_rate, &decoder->ch_layout, decoder->sample_fmt,
                                     decoder->sample_rate, 0, nullptr) < 0) {
        // On failure the call frees the context itself and clears the pointer.
        if (allocated == nullptr) static_cast<void>(candidate.release());
        ConsoleLog::error("Failed to configure SwrContext");
        return false;
    }
    // On a failure here, `candidate` frees the context when it goes out of scope.
    if (context->swr_init(candidate.get()) < 0) {
        ConsoleLog::error("Failed to initialize SwrContext");
        return false;
    }
    // The resampler member is set only once the context is fully initialized, so a failed setup
    // leaves no half-made resampler behind.
    resampler = std::move(candidate);
    convertedFrame.reset(context->av_frame_alloc());
    if (!convertedFrame) {
        ConsoleLog::error("Failed to allocate converted audio frame");
        return false;
    }
    // The queue stores samples in the encoder's own format and channel count, so queued samples
    // can be copied straight into encoder frames.
    queue.configure(encoder->sample_fmt, encoder->ch_layout.nb_channels);
    ConsoleLog::info("Audio resampler initialized successfully");
    return true;
}

bool AudioPipeline::processPacket(AVPacket* packet, AVFormatContext* input, AVFormatContext* output,
                                  int inputIndex, int outputIndex) {
    if (!needsTranscode) {
        // Copy path: the packet is retargeted to the output stream and its times are rescaled from
        // the input stream's time base to the output's.
        packet->stream_index = outputIndex;
        const AVRational timeBase = output->streams[outputIndex]->time_base;
        context->av_packet_rescale_ts(packet, input->streams[inputIndex]->time_base, timeBase);
        // A list of files (a concat list) joins each file's sound to the end of the previous
        // one, and a file's first packet, the encoder's priming that players drop anyway, may
        // begin before that end: left out, the sound's time stamps run on without a step back.
        if (overlapsWritten(*packet, timeBase)) return true;
        const int64_t dts = packet->dts;
        // The dts is taken before the write. Only a packet the muxer took moves `lastCopiedDts`,
        // so a refused packet does not shift the overlap mark.
        if (writes.write(*context, output, packet) == WriteResult::Written) {
            lastCopiedDts = dts;
            return true;
        }
        ConsoleLog::error("Error writing audio packet to HLS output");
        return false;
    }
    if (context->avcodec_send_packet(decoder.get(), packet) < 0) {
        ConsoleLog::error("Error sending audio packet to decoder");
        return false;
    }
    AVFramePtr frame(context->av_frame_alloc(), AVFrameDeleter{context});
    if (!frame) {
        ConsoleLog::error("Failed to allocate audio frame");
        return false;
    }
    bool allEncoded = true;
    // One packet may yield zero or more decoded frames; every frame the decoder has ready is
    // drained. A failing frame does not stop the loop, but it makes the result false.
    while (context->avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
        if (!encodeFrame(frame.get(), output, outputIndex)) allEncoded = false;
        context->av_frame_unref(frame.get());
    }
    return allEncoded;
}

bool AudioPipeline::encodeFrame(AVFrame* decoded, AVFormatContext* output, int outputIndex) {
    AVFrame* converted = convertedFrame.get();
    // The shared converted frame is cleared and described anew. With `nb_samples` at 0 and no
    // buffers, the conversion call allocates buffers to fit its output.
    context->av_frame_unref(converted);
    converted->format = encoder->sample_fmt;
    context->av_channel_layout_copy(&converted->ch_layout, &encoder->ch_layout);
    converted->sample_rate = encoder->sample_rate;
    converted->nb_samples = 0;
    if (context->swr_convert_frame(resampler.get(), converted, decoded) < 0) {
        ConsoleLog::error("Error converting audio frame with SwrContext");
        return false;
    }
    assignTimestamp(decoded, converted);
    queue.push(converted, converted->pts);
    // Only whole encoder frames are sent here; a remainder stays queued until more samples arrive
    // or `flush` passes `all`.
    return encodeQueued(output, outputIndex, false);
}

bool AudioPipeline::encodeQueued(AVFormatContext* output, int outputIndex, bool all) {
    // The AAC encoder takes frames of exactly frame_size samples; only the last may be short.
    const int frameSize = encoder->frame_size > 0 ? encoder->frame_size : queue.size();
    // With a frame size of 1024 and 2500 queued samples, two frames of 1024 are sent and 452
    // samples stay queued. With `all`, those 452 go as one short final frame.
    while (queue.size() > 0 && (queue.size() >= frameSize || all)) {
        const int count = queue.size() < frameSize ? queue.size() : frameSize;
        AVFramePtr frame(context->av_frame_alloc(), AVFrameDeleter{context});
        if (!frame) {
            ConsoleLog::error("Failed to allocate converted audio frame");
            return false;
        }
        frame->format = encoder->sample_fmt;
        context->av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
        frame->sample_rate = encoder->sample_rate;
        frame->nb_samples = count;
        if (context->av_frame_get_buffer(frame.get(), 0) < 0) {
            ConsoleLog::error("Failed to allocate converted audio frame");
            return false;
        }
        // The front pts is read before `pop`, which removes those samples from the queue.
        frame->pts = queue.frontPts();
        queue.pop(frame.get(), count);
        if (context->avcodec_send_frame(encoder.get(), frame.get()) < 0) {
            ConsoleLog::error("Error sending converted audio frame to encoder");
            return false;
        }
        AVPacketPtr packet(context->av_packet_alloc(), AVPacketDeleter{context});
        if (!packet) {
            ConsoleLog::error("Failed to allocate output audio packet");
            return false;
        }
        // A fresh packet per frame; `writeEncoded` drains every packet the encoder has ready after
        // this send, which may be none.
        writeEncoded(output, outputIndex, packet.get());
    }
    return true;
}

void AudioPipeline::writeEncoded(AVFormatContext* output, int outputIndex, AVPacket* packet) {
    // Write failures are only logged here; they surface through `outputFailed`, which `flush`
    // checks. The packet is unreferenced after each write so it can be reused.
    while (context->avcodec_receive_packet(encoder.get(), packet) == 0) {
        packet->stream_index = outputIndex;
        context->av_packet_rescale_ts(packet, encoder->time_base,
                                      output->streams[outputIndex]->time_base);
        if (writes.write(*context, output, packet) != WriteResult::Written) {
            ConsoleLog::error("Error writing transcoded audio packet");
        }
        context->av_packet_unref(packet);
    }
}

void AudioPipeline::assignTimestamp(const AVFrame* decoded, AVFrame* converted) {
    const AVRational streamTimeBase = inputFormat->streams[inputStreamIndex]->time_base;
    // The best-effort timestamp is used when there is one. A frame without one follows the last
    // frame by its own duration, rescaled to the stream's time base. If no frame has had one yet,
    // the count starts at 0. With 1024 samples at 44100 Hz and a stream time base of 1/44100, the
    // duration is 1024, so the value is `lastPts` + 1024. A duration that rounds to 0 still
    // advances by 1, so timestamps keep rising.
    int64_t value = decoded->best_effort_timestamp;
    if (value != AV_NOPTS_VALUE) {
        hasTimestamp = true;
    } else if (hasTimestamp) {
        const int64_t duration = context->av_rescale_q(
            decoded->nb_samples, AVRational{1, decoder->sample_rate}, streamTimeBase);
        value = duration > 0 ? lastPts + duration : lastPts + 1;
        ConsoleLog::debug("Audio frame without PTS - using synthetic timestamp");
    } else {
        hasTimestamp = true;
        if (!noPtsWarned) {
            ConsoleLog::warn("Audio stream has no PTS - generating synthetic timestamps");
            noPtsWarned = true;
        }
        value = 0;
    }
    lastPts = value;
    // The stream-time value is rescaled into the encoder's 1/sample_rate time base.
    converted->pts = context->av_rescale_q(value, streamTimeBase, encoder->time_base);
}

bool AudioPipeline::flush(AVFormatContext* output, int outputIndex) {
    // Nothing is buffered in copy mode or after a failed setup, so there is nothing to drain.
    if (!needsTranscode || !decoder || !encoder) return true;
    ConsoleLog::info("Flushing audio pipeline");
    // A null packet puts the decoder into draining. The frames it still holds are encoded, then
    // the queue is emptied including a short last frame, and then a null frame drains the encoder.
    // Intermediate results are not checked; only allocation failures and a failed output make this
    // return false.
    context->avcodec_send_packet(decoder.get(), nullptr);
    AVFramePtr frame(context->av_frame_alloc(), AVFrameDeleter{context});
    if (!frame) {
        ConsoleLog::error("Failed to allocate audio frame for flush");
        return false;
    }
    while (context->avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
        encodeFrame(frame.get(), output, outputIndex);
        context->av_frame_unref(frame.get());
    }
    encodeQueued(output, outputIndex, true);
    context->avcodec_send_frame(encoder.get(), nullptr);
    AVPacketPtr packet(context->av_packet_alloc(), AVPacketDeleter{context});
    if (!packet) {
        ConsoleLog::error("Failed to allocate packet for audio encoder flush");
        return false;
    }
    writeEncoded(output, outputIndex, packet.get());
    if (outputFailed()) return false;
    ConsoleLog::info("Audio pipeline flushed successfully");
    return true;
}

bool AudioPipeline::overlapsWritten(const AVPacket& packet, AVRational timeBase) const {
    // There is no overlap when either dts is unknown or the packet moves forward in time.
    if (packet.dts == AV_NOPTS_VALUE || lastCopiedDts == AV_NOPTS_VALUE ||
        packet.dts > lastCopiedDts) {
        return false;
    }
    // A longer step back is no join but broken time stamps, which the muxer refuses.
    return context->av_rescale_q(lastCopiedDts - packet.dts, timeBase, AVRational{1, 1000}) <=
           maxOverlapMilliseconds;
}

void AudioPipeline::reset() {
    // Codec, resampler and frame are freed and the per-input counters return to their initial
    // values. `context` and `maxOverlapMilliseconds` are kept, so the same object can serve
    // another input.
    decoder.reset();
    encoder.reset();
    resampler.reset();
    convertedFrame.reset();
    needsTranscode = false;
    inputFormat = nullptr;
    inputCodecId = 0;
    inputStreamIndex = -1;
    lastPts = 0;
    lastCopiedDts = AV_NOPTS_VALUE;
    hasTimestamp = false;
    noPtsWarned = false;
    writes.reset();
    ConsoleLog::info("AudioPipeline reset");
}

}  // namespace parvolet
