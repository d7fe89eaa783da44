/*
 * Carries one run's video to the HLS muxer. analyzeCodec chooses between remuxing H.264 as it is
 * and transcoding, setupDecoder and setupEncoder build the codec contexts, and
 * setupBitstreamFilter prepares the Annex B conversion that MPEG-TS carries. Frames go through
 * encodeFrame, scaled first when their size or format differs, and leave through
 * receiveEncodedPacket. Every packet reaches the muxer through writeFiltered, whose results are
 * counted in writes. The flush methods drain the encoder and filter at the end, and reset frees
 * everything for a new part.
 */
#include "parvolet/video_pipeline.h"

#include <utility>

#include "parvolet/console_log.h"

namespace parvolet {

// Each deleter takes this->context, the member that now holds the pointer, not the moved-from
// parameter; all handles start empty.
VideoPipeline::VideoPipeline(std::shared_ptr<FFmpegContext> context, const HLSConfig& config)
    : context(std::move(context)),
      decoder(nullptr, AVCodecContextDeleter{this->context}),
      encoder(nullptr, AVCodecContextDeleter{this->context}),
      bitstreamFilter(nullptr, BSFContextDeleter{this->context}),
      scaler(nullptr, SwsContextDeleter{this->context}),
      config(config),
      writes("video", config.refusedPackets) {}

bool VideoPipeline::analyzeCodec(AVStream* stream) {
    inputCodecId = stream->codecpar->codec_id;
    const AVCodec* codec = context->avcodec_find_decoder(stream->codecpar->codec_id);
    inputCodecName = codec != nullptr ? codec->name : "unknown";
    ConsoleLog::info("Input video codec: " + inputCodecName +
                     " (ID: " + std::to_string(inputCodecId) + ")");
    // Only the H.264 codec ID is remuxed; the decoder lookup above serves only the log line.
    if (inputCodecId == AV_CODEC_ID_H264) {
        ConsoleLog::info("Input is H.264 - will use REMUX mode (fast, no quality loss)");
        needsTranscode = false;
    } else {
        ConsoleLog::warn("Input codec '" + inputCodecName + "' is not HLS-compatible");
        ConsoleLog::warn("Will TRANSCODE to H.264 (this may take longer)");
        needsTranscode = true;
    }
    return needsTranscode;
}

bool VideoPipeline::setupDecoder(AVStream* stream) {
    const AVCodec* codec = context->avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        ConsoleLog::error("Failed to find decoder");
        return false;
    }
    ConsoleLog::info(std::string("Input codec: ") + codec->name);
    // The reset frees any context left from an earlier set-up. A context whose later steps fail
    // stays held until reset or destruction.
    decoder.reset(context->avcodec_alloc_context3(codec));
    if (!decoder) {
        ConsoleLog::error("Failed to allocate decoder context");
        return false;
    }
    if (context->avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) {
        ConsoleLog::error("Failed to copy codec parameters");
        return false;
    }
    if (context->avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        ConsoleLog::error("Failed to open decoder");
        return false;
    }
    return true;
}

bool VideoPipeline::setupEncoder(AVStream* outputStream) {
    // libx264 is preferred by name; without it, any encoder registered for H.264 is tried.
    const AVCodec* codec = context->avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        ConsoleLog::warn("libx264 not found, trying default H.264 encoder");
        codec = context->avcodec_find_encoder(AV_CODEC_ID_H264);
        if (codec == nullptr) {
            ConsoleLog::error("H.264 encoder not found");
            return false;
        }
    }
    ConsoleLog::info(std::string("Using encoder: ") + codec->name);
    encoder.reset(context->avcodec_alloc_context3(codec));
    if (!encoder) {
        ConsoleLog::error("Failed to allocate encoder context");
        return false;
    }
    encoder->width = config.width;
    encoder->height = config.height;
    // A time base of 1/fps makes a frame's pts its frame number, so one tick is one frame.
    encoder->time_base = AVRational{1, config.fps};
    encoder->framerate = AVRational{config.fps, 1};
    encoder->bit_rate = static_cast<int64_t>(config.videoBitrate);
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    // With no B frames, packets leave the encoder in presentation order, with equal pts and dts.
    encoder->max_b_frames = 0;
    // A key frame comes every keyframeInterval frames, and segments can be cut only at key frames.
    encoder->gop_size = config.keyframeInterval;
    // The results are not checked, so an encoder without these private options still opens.
    context->av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
    context->av_opt_set(encoder->priv_data, "tune", "zerolatency", 0);
    if (context->avcodec_open2(encoder.get(), codec, nullptr) < 0) {
        ConsoleLog::error("Failed to open encoder");
        return false;
    }
    if (context->avcodec_parameters_from_context(outputStream->codecpar, encoder.get()) < 0) {
        ConsoleLog::error("Failed to copy encoder parameters to output stream");
        return false;
    }
    // The muxer may change this time base when it writes its header, so flushEncoder reads it back
    // from the output stream.
    outputStream->time_base = encoder->time_base;
    return true;
}

bool VideoPipeline::setupBitstreamFilter(AVStream* inputStream, AVStream* outputStream,
                                         ProcessingMode mode, AVRational timeBase) {
    ConsoleLog::info("Setting up h264_mp4toannexb bitstream filter");
    const AVBitStreamFilter* filter = context->av_bsf_get_by_name("h264_mp4toannexb");
    if (filter == nullptr) {
        ConsoleLog::error("Failed to find h264_mp4toannexb filter");
        return false;
    }
    AVBSFContext* allocated = nullptr;
    if (context->av_bsf_alloc(filter, &allocated) < 0) {
        ConsoleLog::error("Failed to allocate bitstream filter context");
        return false;
    }
    bitstreamFilter.reset(allocated);
    const bool transcoding = mode == ProcessingMode::TRANSCODE;
    // Transcoding filters the encoder's output, so the parameters come from the output stream,
    // which setupEncoder must already have filled, and the time base comes from the caller.
    // Remuxing filters the input's packets with the input stream's own values.
    const AVCodecParameters* parameters =
        transcoding ? outputStream->codecpar : inputStream->codecpar;
    const AVRational inputTimeBase = transcoding ? timeBase : inputStream->time_base;
    if (context->avcodec_parameters_copy(bitstreamFilter->par_in, parameters) < 0) {
        ConsoleLog::error("Failed to copy codec parameters to filter");
        // On failure the filter is dropped, so writePacket then writes packets unfiltered.
        bitstreamFilter.reset();
        return false;
    }
    bitstreamFilter->time_base_in = inputTimeBase;
    if (context->av_bsf_init(bitstreamFilter.get()) < 0) {
        ConsoleLog::error("Failed to initialize bitstream filter");
        bitstreamFilter.reset();
        return false;
    }
    ConsoleLog::info("Bitstream filter initialized successfully");
    return true;
}

bool VideoPipeline::encodeFrame(AVFrame* frame, int64_t pts) {
    if (frame == nullptr || !encoder) return false;
    // pts is in the encoder's time base, one tick per frame.
    frame->pts = pts;
    // The decoder's picture types are the source's: handed on, they would force the source's key
    // frames on the encoder, off its own interval.
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    AVFrame* toEncode = frame;
    AVFramePtr scaled(nullptr, AVFrameDeleter{context});
    const bool matches = frame->width == encoder->width && frame->height == encoder->height &&
                         frame->format == encoder->pix_fmt;
    if (!matches) {
        SwsContext* held = scaler.get();
        // The call returns the held context when nothing has changed; otherwise it frees that
        // context and returns a new one, or nullptr.
        SwsContext* cached = context->sws_getCachedContext(
            held, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
            encoder->width, encoder->height, encoder->pix_fmt, SWS_BILINEAR, nullptr, nullptr,
            nullptr);
        if (cached != held) {
            // The cached-context call has already freed the old scaler.
            static_cast<void>(scaler.release());
            if (cached == nullptr) {
                ConsoleLog::error("Failed to get/create video scaler context");
                return false;
            }
            ConsoleLog::info(
                std::string("Video scaler ") + (held == nullptr ? "initialized" : "recreated") +
                ": " + std::to_string(frame->width) + "x" + std::to_string(frame->height) +
                " fmt=" + std::to_string(frame->format) + " -> " + std::to_string(encoder->width) +
                "x" + std::to_string(encoder->height) + " fmt=" + std::to_string(encoder->pix_fmt));
            scaler.reset(cached);
        }
        // A new frame is made on each call and freed on return; its buffers take the encoder's
        // size and format.
        scaled.reset(context->av_frame_alloc());
        if (!scaled) {
            ConsoleLog::warn("Failed to allocate scaled frame");
            return false;
        }
        scaled->format = encoder->pix_fmt;
        scaled->width = encoder->width;
        scaled->height = encoder->height;
        if (context->av_frame_get_buffer(scaled.get(), 0) < 0) {
            ConsoleLog::warn("Failed to allocate scaled frame buffer");
            return false;
        }
        // The whole source picture, all frame->height rows, is converted into the scaled frame.
        context->sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height,
                           scaled->data, scaled->linesize);
        scaled->pts = frame->pts;
        toEncode = scaled.get();
    }
    if (context->avcodec_send_frame(encoder.get(), toEncode) < 0) {
        ConsoleLog::warn("Error sending frame to encoder");
        return false;
    }
    return true;
}

int VideoPipeline::receiveEncodedPacket(AVPacket* packet) {
    const int result = context->avcodec_receive_packet(encoder.get(), packet);
    // The muxer needs a duration to end a segment on; the encoder has none to give.
    if (result == 0 && packet->duration <= 0) packet->duration = 1;
    return result;
}

WriteResult VideoPipeline::writeFiltered(AVPacket* packet, AVFormatContext* output, int streamIndex,
                                         AVRational sourceTimeBase, AVRational targetTimeBase) {
    // Rescaling moves pts, dts and duration from the source time base into the output stream's.
    packet->stream_index = streamIndex;
    context->av_packet_rescale_ts(packet, sourceTimeBase, targetTimeBase);
    const WriteResult result = writes.write(*context, output, packet);
    // A refused packet and a failed write are both logged here; writes keeps the counts that tell
    // the two apart.
    if (result != WriteResult::Written) {
        ConsoleLog::error("Error writing video frame to HLS output");
    }
    return result;
}

bool VideoPipeline::writePacket(AVPacket* packet, AVFormatContext* output, int streamIndex,
                                AVRational sourceTimeBase, AVRational targetTimeBase) {
    // Without a filter, the packet goes straight to the muxer, and the result says whether it was
    // written.
    if (!bitstreamFilter) {
        return writeFiltered(packet, output, streamIndex, sourceTimeBase, targetTimeBase) ==
               WriteResult::Written;
    }
    // Once the filter has taken the packet's data, the same packet is reused to receive its
    // output.
    if (context->av_bsf_send_packet(bitstreamFilter.get(), packet) < 0) {
        ConsoleLog::error("Error sending packet to bitstream filter");
        return false;
    }
    // The loop drains until the filter needs more input or has ended; how each write went is
    // recorded only in writes.
    while (context->av_bsf_receive_packet(bitstreamFilter.get(), packet) == 0) {
        writeFiltered(packet, output, streamIndex, sourceTimeBase, targetTimeBase);
        context->av_packet_unref(packet);
    }
    return true;
}

bool VideoPipeline::flushEncoder(AVFormatContext* output, int streamIndex) {
    if (!encoder) return true;
    ConsoleLog::info("Flushing video encoder");
    // A null frame puts the encoder into draining, and it takes no more frames until it is
    // rebuilt.
    context->avcodec_send_frame(encoder.get(), nullptr);
    AVPacketPtr packet(context->av_packet_alloc(), AVPacketDeleter{context});
    if (!packet) {
        ConsoleLog::error("Failed to allocate packet for encoder flush");
        return false;
    }
    // The output stream's time base is read now, after the muxer may have changed it.
    const AVRational target = output->streams[streamIndex]->time_base;
    while (receiveEncodedPacket(packet.get()) == 0) {
        writeFiltered(packet.get(), output, streamIndex, encoder->time_base, target);
        context->av_packet_unref(packet.get());
    }
    if (outputFailed()) return false;
    ConsoleLog::info("Video encoder flushed successfully");
    return true;
}

bool VideoPipeline::flushBitstreamFilter(AVFormatContext* output, int streamIndex,
                                         AVRational sourceTimeBase, AVRational targetTimeBase) {
    if (!bitstreamFilter) return true;
    ConsoleLog::info("Flushing bitstream filter");
    AVPacketPtr packet(context->av_packet_alloc(), AVPacketDeleter{context});
    if (!packet) {
        ConsoleLog::error("Failed to allocate packet for BSF flush");
        return false;
    }
    // A null packet tells the filter its input has ended, so it hands over whatever it still
    // holds.
    context->av_bsf_send_packet(bitstreamFilter.get(), nullptr);
    while (context->av_bsf_receive_packet(bitstreamFilter.get(), packet.get()) == 0) {
        writeFiltered(packet.get(), output, streamIndex, sourceTimeBase, targetTimeBase);
        context->av_packet_unref(packet.get());
    }
    if (outputFailed()) return false;
    ConsoleLog::info("Bitstream filter flushed successfully");
    return true;
}

// Frees the codec, filter and scaler contexts and clears the write counts, so the set-up can run
// again from analyzeCodec for a new part of segments.
void VideoPipeline::reset() {
    decoder.reset();
    encoder.reset();
    bitstreamFilter.reset();
    scaler.reset();
    needsTranscode = false;
    inputCodecId = 0;
    inputCodecName.clear();
    writes.reset();
    ConsoleLog::info("VideoPipeline reset");
}

}  // namespace parvolet
