// BrowserPackets: the page's pictures on the slots of the run's clock and its sound, encoded;
// the encoders, their rebuilding, the conversion of pictures and the placing of sound.
#include "parvolet/browser/browser_packets.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "parvolet/console_log.h"

namespace parvolet::browser {

namespace {

// Where a picture goes in the output frame.
struct Placement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A picture of another size than the frame's is scaled as a whole with its shape kept and
// centred (a stretched one would show the page distorted); the rest of the frame stays black.
// Every number is even, as the half-size colour planes need.
Placement fit(int width, int height, int frameWidth, int frameHeight) {
    Placement place{0, 0, frameWidth, frameHeight};
    const int64_t across = static_cast<int64_t>(width) * frameHeight;
    const int64_t down = static_cast<int64_t>(height) * frameWidth;
    if (across > down) {
        place.height = static_cast<int>(std::max<int64_t>(down / width, 2)) & ~1;
    } else if (across < down) {
        place.width = static_cast<int>(std::max<int64_t>(across / height, 2)) & ~1;
    }
    place.x = (frameWidth - place.width) / 2 & ~1;
    place.y = (frameHeight - place.height) / 2 & ~1;
    return place;
}

}  // namespace

BrowserPackets::BrowserPackets(const HLSConfig& config, std::shared_ptr<FFmpegContext> context,
                               std::shared_ptr<Clock> clock, std::function<void()> deliverPicture)
    : context(std::move(context)),
      config(config),
      clock(std::move(clock)),
      deliverPicture(std::move(deliverPicture)),
      formatContext(nullptr, AVFormatContextDeleter{this->context}),
      videoCodecContext(nullptr, AVCodecContextDeleter{this->context}),
      audioCodecContext(nullptr, AVCodecContextDeleter{this->context}),
      scaler(nullptr, SwsContextDeleter{this->context}),
      videoFrame(nullptr, AVFrameDeleter{this->context}),
      audioFrame(nullptr, AVFrameDeleter{this->context}),
      resampler(nullptr, SwrContextDeleter{this->context}) {}

bool BrowserPackets::open() {
    if (!setupVideoEncoder(false)) {
        ConsoleLog::error("Failed to setup video encoder");
        return false;
    }
    if (setupAudioEncoder(config.sampleRate, config.channels, false)) {
        ConsoleLog::info("Audio encoder initialized (" + std::to_string(config.sampleRate) +
                         "Hz, " + std::to_string(config.channels) + " channels)");
    } else {
        ConsoleLog::error("Failed to setup audio encoder - stream will have no audio");
    }
    clockStartMs = 0;
    return true;
}

void BrowserPackets::close() {
    formatContext.reset();
    videoCodecContext.reset();
    audioCodecContext.reset();
    scaler.reset();
    videoFrame.reset();
    audioFrame.reset();
    resampler.reset();
}

bool BrowserPackets::describeStream(const AVCodecContext* encoder, int32_t& index, bool recreate) {
    AVStream* stream = nullptr;
    if (!recreate) {
        stream = context->avformat_new_stream(formatContext.get(), nullptr);
        if (stream == nullptr) return false;
        index = stream->index;
    } else if (index >= 0 && index < static_cast<int>(formatContext->nb_streams)) {
        stream = formatContext->streams[index];
    }
    // A rebuilt encoder updates its stream in place; none is ever added then.
    if (stream != nullptr) {
        stream->time_base = encoder->time_base;
        context->avcodec_parameters_from_context(stream->codecpar, encoder);
    }
    return true;
}

bool BrowserPackets::setupVideoEncoder(bool recreate) {
    if (!recreate) {
        AVFormatContext* allocated = nullptr;
        if (context->avformat_alloc_output_context2(&allocated, nullptr, "mpegts", nullptr) < 0) {
            ConsoleLog::error("Failed to allocate output format context");
            return false;
        }
        formatContext.reset(allocated);
    }
    const AVCodec* codec = context->avcodec_find_encoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        ConsoleLog::error("H.264 codec not found");
        return false;
    }
    videoCodecContext.reset(context->avcodec_alloc_context3(codec));
    if (!videoCodecContext) {
        ConsoleLog::error("Failed to allocate codec context");
        return false;
    }
    AVCodecContext* encoder = videoCodecContext.get();
    encoder->width = config.width;
    encoder->height = config.height;
    encoder->time_base = AVRational{1, config.fps};
    encoder->framerate = AVRational{config.fps, 1};
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->bit_rate = config.videoBitrate;
    encoder->gop_size = config.keyframeInterval;
    encoder->max_b_frames = 0;
    encoder->thread_count = config.pageEncoderThreads;
    context->av_opt_set(encoder->priv_data, "preset", config.pagePreset.c_str(), 0);
    context->av_opt_set(encoder->priv_data, "tune", config.pageTune.c_str(), 0);
    if (context->avcodec_open2(encoder, codec, nullptr) < 0) {
        ConsoleLog::error("Failed to open codec");
        return false;
    }
    if (!describeStream(encoder, videoStreamIndex, recreate)) {
        ConsoleLog::error("Failed to create video stream");
        return false;
    }
    videoFrameConverted = false;
    videoFrame.reset(context->av_frame_alloc());
    if (!videoFrame) {
        ConsoleLog::error("Failed to allocate YUV frame");
        return false;
    }
    videoFrame->format = AV_PIX_FMT_YUV420P;
    videoFrame->width = config.width;
    videoFrame->height = config.height;
    if (context->av_frame_get_buffer(videoFrame.get(), 32) < 0) {
        ConsoleLog::error("Failed to allocate YUV frame buffer");
        return false;
    }
    scaler.reset(context->sws_getContext(config.width, config.height, AV_PIX_FMT_BGRA, config.width,
                                         config.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr));
    if (!scaler) {
        ConsoleLog::error("Failed to create swscale context");
        return false;
    }
    scalerWidth = config.width;
    scalerHeight = config.height;
    ConsoleLog::info("Video encoder setup complete");
    ConsoleLog::info("  - Resolution: " + std::to_string(config.width) + "x" +
                     std::to_string(config.height));
    ConsoleLog::info("  - Frame rate: " + std::to_string(config.fps) + " fps");
    ConsoleLog::info("  - Codec: H.264");
    return true;
}

bool BrowserPackets::setupAudioEncoder(int sampleRate, int channels, bool recreate) {
    ConsoleLog::info("Setting up AAC audio encoder: " + std::to_string(channels) + " channels @ " +
                     std::to_string(sampleRate) + " Hz");
    const AVCodec* codec = context->avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) {
        ConsoleLog::error("AAC encoder not found");
        return false;
    }
    audioCodecContext.reset(context->avcodec_alloc_context3(codec));
    if (!audioCodecContext) {
        ConsoleLog::error("Failed to allocate audio codec context");
        return false;
    }
    AVCodecContext* encoder = audioCodecContext.get();
    encoder->sample_rate = sampleRate;
    static const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    static const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    encoder->ch_layout = channels == 1 ? mono : stereo;
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->bit_rate = config.audioBitrate;
    encoder->time_base = AVRational{1, sampleRate};
    if (context->avcodec_open2(encoder, codec, nullptr) < 0) {
        ConsoleLog::error("Failed to open AAC encoder");
        audioCodecContext.reset();
        return false;
    }
    if (!describeStream(encoder, audioStreamIndex, recreate)) {
        ConsoleLog::error("Failed to create audio stream");
        audioCodecContext.reset();
        return false;
    }
    if (!recreate) {
        ConsoleLog::info("Created audio stream at index " + std::to_string(audioStreamIndex));
    }
    audioFrame.reset(context->av_frame_alloc());
    if (!audioFrame) {
        ConsoleLog::error("Failed to allocate audio frame");
        audioCodecContext.reset();
        return false;
    }
    audioFrame->format = encoder->sample_fmt;
    context->av_channel_layout_copy(&audioFrame->ch_layout, &encoder->ch_layout);
    audioFrame->nb_samples = encoder->frame_size;
    audioFrame->sample_rate = encoder->sample_rate;
    if (context->av_frame_get_buffer(audioFrame.get(), 0) < 0) {
        ConsoleLog::error("Failed to allocate audio frame buffer");
        audioCodecContext.reset();
        return false;
    }
    encoderChannels = channels;
    encoderSampleRate = sampleRate;
    ConsoleLog::info("AAC audio encoder initialized successfully");
    return true;
}

bool BrowserPackets::recreateEncoders() {
    std::lock_guard lock(encoderMutex);
    encodersResetting.store(true);
    ConsoleLog::info("Resetting encoders: Recreating video and audio encoders (keeping CEF alive)");
    // What the old encoders still hold belongs to the part that has ended: drained, not written.
    const auto drainAndFree = [this](AVCodecContextPtr& encoder) {
        AVPacketPtr packet(context->av_packet_alloc(), AVPacketDeleter{context});
        context->avcodec_send_frame(encoder.get(), nullptr);
        while (packet && context->avcodec_receive_packet(encoder.get(), packet.get()) == 0) {
            context->av_packet_unref(packet.get());
        }
        encoder.reset();
    };
    if (videoCodecContext) {
        drainAndFree(videoCodecContext);
        ConsoleLog::info("Flushed and freed old video encoder");
    }
    if (audioCodecContext) {
        drainAndFree(audioCodecContext);
        ConsoleLog::info("Flushed and freed old audio encoder");
    }
    if (!setupVideoEncoder(true)) {
        ConsoleLog::error("Failed to recreate video encoder");
        encodersResetting.store(false);
        return false;
    }
    ConsoleLog::info("Video encoder recreated");
    if (encoderSampleRate > 0 && encoderChannels > 0) {
        if (!setupAudioEncoder(encoderSampleRate, encoderChannels, true)) {
            ConsoleLog::error("Failed to recreate audio encoder");
            encodersResetting.store(false);
            return false;
        }
        ConsoleLog::info("Audio encoder recreated");
    }
    nextSlot = 0;
    lastEncodedSlot = -1;
    clockStartMs = 0;
    audioPts = 0;
    firstAudioPts = -1;
    lateSoundFrames = 0;
    audioBuffer.clear();
    resampler.reset();  // its delay line holds sound of the old page
    firstFrameEncoded.store(false);
    ConsoleLog::info("Reset PTS counters, cleared audio buffer, and reset frame tracking");
    encodersResetting.store(false);
    ConsoleLog::info("Encoders reset complete");
    return true;
}

bool BrowserPackets::stopWithError(const std::string& message) {
    ConsoleLog::error(message);
    return false;
}

bool BrowserPackets::pictureReceived() {
    std::lock_guard lock(snapshotMutex);
    return pictureWasReceived;
}

bool BrowserPackets::readPacket(AVPacket* packet, int64_t nowMs) {
    bool havePicture = false;
    {
        std::lock_guard lock(snapshotMutex);
        havePicture = !snapshot.empty();
    }
    if (!havePicture) {
        deliverPicture();
        std::lock_guard lock(snapshotMutex);
        havePicture = !snapshot.empty();
    }
    if (!havePicture) {
        clock->sleepMs(2);
        return true;
    }
    // The run's clock starts with the first picture. Slot k of the picture belongs at k / fps
    // seconds on it, whatever the page paints: a picture that has not changed holds its slots
    // through the time stamps, and slots the loop could not serve in time are left to the picture
    // before them, so the media never falls behind the clock.
    if (clockStartMs == 0) {
        clockStartMs = nowMs;
        ConsoleLog::info("Video & audio clock started: First video frame being generated");
    }
    const int64_t dueSlot = (nowMs - clockStartMs) * config.fps / 1000;
    const bool slotDue = nextSlot <= dueSlot;
    // Sound and picture leave in the order of their times, so neither starves the other. Sound
    // waits for the first picture: the output's segments are cut on pictures, and sound alone
    // would make segments without any duration.
    if (firstFrameEncoded.load() && audioCodecContext && !audioBuffer.empty()) {
        const int64_t audioMs = audioPts * 1000 / audioCodecContext->sample_rate;
        if ((!slotDue || audioMs <= dueSlot * 1000 / config.fps) && encodeAudioFrame(packet)) {
            return true;
        }
    }
    if (slotDue) return encodeSlot(packet, dueSlot);
    // Nothing to do before the next slot: waking every millisecond would cost a still page more
    // than its pictures do.
    const int64_t nextDueMs = clockStartMs + (nextSlot * 1000 + config.fps - 1) / config.fps;
    clock->sleepMs(static_cast<int>(std::clamp<int64_t>(nextDueMs - nowMs, 1, 1000 / config.fps)));
    return true;
}

bool BrowserPackets::takeClosingPacket(AVPacket* packet) {
    if (closingPackets.empty()) return false;
    context->av_packet_move_ref(packet, closingPackets.front().get());
    closingPackets.pop_front();
    return true;
}

bool BrowserPackets::makeClosingPackets() {
    const auto keep = [this](AVPacketPtr& scratch) {
        if (scratch->size <= 0) return true;
        closingPackets.push_back(std::move(scratch));
        scratch = AVPacketPtr(context->av_packet_alloc(), AVPacketDeleter{context});
        return scratch != nullptr;
    };
    AVPacketPtr scratch(context->av_packet_alloc(), AVPacketDeleter{context});
    if (!scratch) return true;
    // The picture held since the last one encoded lasts to the slot due now.
    const int64_t endSlot =
        std::max(lastEncodedSlot, (clock->nowMs() - clockStartMs) * config.fps / 1000);
    if (endSlot > lastEncodedSlot) {
        if (!encodeSlot(scratch.get(), endSlot, true)) return false;
        if (!keep(scratch)) return true;
    }
    drainEncoder(videoCodecContext.get(), videoStreamIndex);
    if (!audioCodecContext || firstAudioPts < 0) return true;
    // The sound runs to the picture's end, in whole frames of the encoder.
    const int channels = audioCodecContext->ch_layout.nb_channels;
    const int64_t frameSize = audioCodecContext->frame_size;
    if (channels <= 0 || frameSize <= 0) return true;
    const int64_t endSample = (endSlot + 1) * audioCodecContext->sample_rate / config.fps;
    const int64_t frames = std::max<int64_t>(0, (endSample - audioPts + frameSize - 1) / frameSize);
    audioBuffer.resize(static_cast<size_t>(frames * frameSize * channels), 0.0f);
    for (int64_t i = 0; i < frames; ++i) {
        if (encodeAudioFrame(scratch.get()) && !keep(scratch)) return true;
    }
    drainEncoder(audioCodecContext.get(), audioStreamIndex);
    return true;
}

void BrowserPackets::drainEncoder(AVCodecContext* encoder, int32_t index) {
    if (encoder == nullptr) return;
    std::lock_guard lock(encoderMutex);
    context->avcodec_send_frame(encoder, nullptr);
    for (;;) {
        AVPacketPtr packet(context->av_packet_alloc(), AVPacketDeleter{context});
        if (!packet || context->avcodec_receive_packet(encoder, packet.get()) != 0) return;
        packet->stream_index = index;
        if (packet->duration <= 0) packet->duration = 1;
        closingPackets.push_back(std::move(packet));
    }
}

bool BrowserPackets::encodeSlot(AVPacket* packet, int64_t slot, bool closing) {
    // The newest picture the engine holds is made only now, when it is going to be used.
    deliverPicture();
    int width = 0;
    int height = 0;
    int stride = 0;
    bool unchanged = false;
    {
        std::lock_guard lock(snapshotMutex);
        // The picture converted last time is reused while the page shows it.
        unchanged = videoFrameConverted && !snapshotChanged && snapshotWidth == convertedWidth &&
                    snapshotHeight == convertedHeight;
        if (!unchanged) snapshotCopy.assign(snapshot.begin(), snapshot.end());
        snapshotChanged = false;
        width = snapshotWidth;
        height = snapshotHeight;
        stride = snapshotStride;
    }
    // Every keyframe interval of slots begins with a key frame, where a segment may begin; the
    // slots between are left to the picture before them while the page shows the same one.
    const int64_t interval = std::max(config.keyframeInterval, 1);
    const bool keyframe =
        !closing && (lastEncodedSlot < 0 || slot / interval != lastEncodedSlot / interval);
    if (slot == 0) {
        ConsoleLog::info("Video started: First video frame generated (frame #0)");
    } else if (const int64_t second = slot / config.fps * config.fps;
               second >= nextSlot && second > 0) {
        ConsoleLog::info("Video frame #" + std::to_string(second) +
                         " generated (1 second of video)");
    }
    nextSlot = slot + 1;
    if (unchanged && !keyframe && !closing) return true;
    if (!unchanged) {
        videoFrameConverted = false;
        if (!convertFrame(snapshotCopy.data(), width, height, stride, videoFrame.get())) {
            return stopWithError("Failed to convert BGRA to YUV");
        }
        videoFrameConverted = true;
        convertedWidth = width;
        convertedHeight = height;
    }
    videoFrame->pts = slot;
    videoFrame->pict_type = keyframe  ? AV_PICTURE_TYPE_I
                            : closing ? AV_PICTURE_TYPE_P
                                      : AV_PICTURE_TYPE_NONE;
    if (!encodeVideoFrame(videoFrame.get(), packet)) return false;
    lastEncodedSlot = slot;
    if (!firstFrameEncoded.exchange(true)) {
        ConsoleLog::info("First real video frame encoded successfully");
    }
    return true;
}

void BrowserPackets::onFrame(const uint8_t* bgra, int width, int height) {
    if (width <= 0 || height <= 0 || bgra == nullptr) return;
    const int evenWidth = width & ~1;
    const int evenHeight = height & ~1;
    std::lock_guard lock(snapshotMutex);
    pictureWasReceived = true;
    if (evenWidth != snapshotWidth || evenHeight != snapshotHeight) {
        if (width != evenWidth || height != evenHeight) {
            ConsoleLog::info("Snapshot dimensions: " + std::to_string(width) + "x" +
                             std::to_string(height) + " adjusted to " + std::to_string(evenWidth) +
                             "x" + std::to_string(evenHeight));
        }
        if (evenWidth != config.width || evenHeight != config.height) {
            ConsoleLog::info(std::string(scaler ? "Recreating" : "Creating") + " scaler: " +
                             std::to_string(evenWidth) + "x" + std::to_string(evenHeight) + " -> " +
                             std::to_string(config.width) + "x" + std::to_string(config.height));
            const Placement place = fit(evenWidth, evenHeight, config.width, config.height);
            if (place.width != config.width || place.height != config.height) {
                ConsoleLog::info("Picture fitted unstretched: " + std::to_string(place.width) +
                                 "x" + std::to_string(place.height) + " at " +
                                 std::to_string(place.x) + "," + std::to_string(place.y) +
                                 ", the rest black");
            }
        }
        if (!makeScaler(evenWidth, evenHeight)) {
            ConsoleLog::error("Failed to recreate scaler context");
            return;
        }
        snapshotWidth = evenWidth;
        snapshotHeight = evenHeight;
    }
    // The whole paint is kept; conversion reads its even part through the paint's own stride.
    // A paint of the same picture again is no change, and is not converted or encoded again.
    const size_t size = static_cast<size_t>(width) * height * 4;
    if (snapshot.size() != size || snapshotStride != width * 4 ||
        std::memcmp(snapshot.data(), bgra, size) != 0) {
        snapshot.resize(size);
        std::memcpy(snapshot.data(), bgra, size);
        snapshotStride = width * 4;
        snapshotChanged = true;
    }
}

bool BrowserPackets::convertFrame(const uint8_t* bgra, int width, int height, int stride,
                                  AVFrame* frame) {
    if (bgra == nullptr || frame == nullptr || width <= 0 || height <= 0) return false;
    // The encoders were rebuilt for the configured size while the page paints another.
    if ((!scaler || scalerWidth != width || scalerHeight != height) && !makeScaler(width, height)) {
        return false;
    }
    if (context->av_frame_make_writable(frame) < 0) return false;
    const Placement place = fit(width, height, frame->width, frame->height);
    uint8_t* planes[4] = {frame->data[0], frame->data[1], frame->data[2], nullptr};
    if (place.width != frame->width || place.height != frame->height) {
        const ptrdiff_t lines[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2], 0};
        if (context->av_image_fill_black(planes, lines, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG,
                                         frame->width, frame->height) < 0) {
            return false;
        }
        planes[0] += place.y * frame->linesize[0] + place.x;
        for (int plane = 1; plane < 3; ++plane) {
            planes[plane] += place.y / 2 * frame->linesize[plane] + place.x / 2;
        }
    }
    const uint8_t* const sourcePlanes[4] = {bgra, nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {stride, 0, 0, 0};
    return context->sws_scale(scaler.get(), sourcePlanes, sourceStrides, 0, height, planes,
                              frame->linesize) > 0;
}

bool BrowserPackets::makeScaler(int width, int height) {
    const Placement place = fit(width, height, config.width, config.height);
    scaler.reset(context->sws_getContext(width, height, AV_PIX_FMT_BGRA, place.width, place.height,
                                         AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr,
                                         nullptr));
    scalerWidth = scaler ? width : 0;
    scalerHeight = scaler ? height : 0;
    return scaler != nullptr;
}

bool BrowserPackets::encodeVideoFrame(AVFrame* frame, AVPacket* packet) {
    if (encodersResetting.load()) return false;
    std::lock_guard lock(encoderMutex);
    if (!videoCodecContext) return false;
    if (context->avcodec_send_frame(videoCodecContext.get(), frame) < 0) {
        ConsoleLog::error("Failed to send frame to encoder");
        return false;
    }
    const int result = context->avcodec_receive_packet(videoCodecContext.get(), packet);
    if (result == AVERROR(EAGAIN)) return true;
    if (result < 0) {
        ConsoleLog::error("Failed to receive packet from encoder");
        return false;
    }
    packet->duration = 1;
    packet->stream_index = videoStreamIndex;
    return true;
}

bool BrowserPackets::encodeAudioFrame(AVPacket* packet) {
    if (encodersResetting.load()) return false;
    std::lock_guard lock(encoderMutex);
    if (!audioCodecContext || !audioFrame) return false;
    // audioBuffer holds samples in the encoder's own layout.
    const int channels = audioCodecContext->ch_layout.nb_channels;
    const int frameSize = audioCodecContext->frame_size;
    const size_t needed = static_cast<size_t>(channels) * frameSize;
    if (channels <= 0 || frameSize <= 0 || audioBuffer.size() < needed) return false;
    if (context->av_frame_make_writable(audioFrame.get()) < 0) return false;
    for (int c = 0; c < channels; ++c) {
        auto* plane = reinterpret_cast<float*>(audioFrame->data[c]);
        for (int s = 0; s < frameSize; ++s) plane[s] = audioBuffer[s * channels + c];
    }
    audioFrame->pts = audioPts;
    audioPts += frameSize;
    audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<long>(needed));
    if (context->avcodec_send_frame(audioCodecContext.get(), audioFrame.get()) < 0) {
        ConsoleLog::error("Error sending audio frame to encoder");
        return false;
    }
    const int result = context->avcodec_receive_packet(audioCodecContext.get(), packet);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return false;
    if (result < 0) {
        ConsoleLog::error("Error receiving encoded audio packet");
        return false;
    }
    packet->stream_index = audioStreamIndex;
    return true;
}

void BrowserPackets::addSound(CapturingBackend::AudioBatch batch) {
    ++audioBatchCount;
    // Without an encoder the sound is taken and dropped, so that it piles up nowhere.
    if (!audioCodecContext) return;
    // Sound from before the first picture has no place on the run's clock.
    if (clockStartMs == 0) return;
    if (firstAudioPts < 0 && encoderSampleRate > 0) {
        firstAudioPts = 0;
        ConsoleLog::info("First audio after video start - audio PTS starts from 0");
        // Sound gathered before the picture's clock started would run ahead of the picture:
        // of the first batch only what the clock has seen go by is kept.
        if (batch.channels > 0 && batch.sampleRate > 0) {
            const int64_t seen = (clock->nowMs() - clockStartMs) * batch.sampleRate / 1000;
            const auto frames = static_cast<int64_t>(batch.samples.size() / batch.channels);
            if (frames > seen) {
                batch.samples.erase(batch.samples.begin(),
                                    batch.samples.begin() + (frames - seen) * batch.channels);
            } else if (audioCodecContext->sample_rate > 0) {
                // Sound that begins after the first picture begins at its own time: the sound
                // track starts later than the picture rather than ahead of it.
                audioPts = (seen - frames) * audioCodecContext->sample_rate / batch.sampleRate;
            }
        }
    }
    appendAudio(batch);
    if (audioBatchCount % 50 == 0) {
        ConsoleLog::info("Audio packet #" + std::to_string(audioBatchCount) +
                         " received, buffer size: " + std::to_string(audioBuffer.size()) +
                         " samples");
    }
}

void BrowserPackets::fillLateSound(int64_t nowMs) {
    // Sound that has not come within the late-sound setting of its time is silence: the pictures
    // cannot wait for it (the playlist would fall behind the clock), and written later it would
    // land in a later segment than its pictures. What of it still comes is then dropped.
    if (!audioCodecContext || firstAudioPts < 0 || clockStartMs == 0) return;
    const int channels = audioCodecContext->ch_layout.nb_channels;
    const int rate = audioCodecContext->sample_rate;
    if (channels <= 0 || rate <= 0) return;
    const int64_t dueFrames = (nowMs - clockStartMs - config.lateSoundMs) * rate / 1000;
    const int64_t haveFrames = audioPts + static_cast<int64_t>(audioBuffer.size()) / channels;
    if (dueFrames <= haveFrames) return;
    audioBuffer.resize(audioBuffer.size() + static_cast<size_t>(dueFrames - haveFrames) * channels,
                       0.0f);
    lateSoundFrames += dueFrames - haveFrames;
}

void BrowserPackets::appendAudio(const CapturingBackend::AudioBatch& batch) {
    const AVCodecContext* encoder = audioCodecContext.get();
    const int outChannels = encoder->ch_layout.nb_channels;
    const int outRate = encoder->sample_rate;
    if (batch.channels <= 0 || batch.sampleRate <= 0) return;
    const int inFrames = static_cast<int>(batch.samples.size() / batch.channels);
    const size_t appendedFrom = audioBuffer.size();
    if (batch.channels == outChannels && batch.sampleRate == outRate) {
        audioBuffer.insert(audioBuffer.end(), batch.samples.begin(), batch.samples.end());
    } else {
        if (!resampler || resamplerChannels != batch.channels ||
            resamplerRate != batch.sampleRate) {
            AVChannelLayout inLayout{};
            context->av_channel_layout_default(&inLayout, batch.channels);
            AVChannelLayout outLayout = encoder->ch_layout;  // native order: nothing allocated
            SwrContext* allocated = nullptr;
            if (context->swr_alloc_set_opts2(&allocated, &outLayout, AV_SAMPLE_FMT_FLT, outRate,
                                             &inLayout, AV_SAMPLE_FMT_FLT, batch.sampleRate, 0,
                                             nullptr) < 0 ||
                allocated == nullptr) {
                ConsoleLog::error("Failed to set up the page audio resampler");
                return;
            }
            resampler.reset(allocated);
            if (context->swr_init(resampler.get()) < 0) {
                ConsoleLog::error("Failed to initialize the page audio resampler");
                resampler.reset();
                return;
            }
            resamplerChannels = batch.channels;
            resamplerRate = batch.sampleRate;
            ConsoleLog::info("Resampling page audio: " + std::to_string(batch.channels) +
                             " channels @ " + std::to_string(batch.sampleRate) + " Hz -> " +
                             std::to_string(outChannels) + " channels @ " +
                             std::to_string(outRate) + " Hz");
        }
        const int capacity =
            static_cast<int>(static_cast<int64_t>(inFrames) * outRate / batch.sampleRate) + 256;
        const size_t old = audioBuffer.size();
        audioBuffer.resize(old + static_cast<size_t>(capacity) * outChannels);
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(audioBuffer.data() + old)};
        const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(batch.samples.data())};
        const int converted = context->swr_convert(resampler.get(), out, capacity, in, inFrames);
        audioBuffer.resize(old + static_cast<size_t>(std::max(converted, 0)) * outChannels);
    }
    // Sound whose time has already been filled with silence comes too late to be used.
    const size_t added = (audioBuffer.size() - appendedFrom) / outChannels;
    if (lateSoundFrames > 0 && added > 0) {
        const auto dropped = static_cast<size_t>(std::min<int64_t>(lateSoundFrames, added));
        audioBuffer.erase(
            audioBuffer.begin() + static_cast<long>(appendedFrom),
            audioBuffer.begin() + static_cast<long>(appendedFrom + dropped * outChannels));
        lateSoundFrames -= static_cast<int64_t>(dropped);
    }
    // Bounded like the back end's buffer: the oldest sound goes first.
    const size_t limit = static_cast<size_t>(outChannels) * outRate * config.bufferedSoundSeconds;
    if (audioBuffer.size() > limit) {
        audioBuffer.erase(audioBuffer.begin(),
                          audioBuffer.begin() + static_cast<long>(audioBuffer.size() - limit));
    }
}

}  // namespace parvolet::browser
