// BrowserInput, the running half: opening, the packet loop with its frame pacing, the frame
// handler, conversion, encoding and the pull of the page's sound.
#include <algorithm>
#include <cstring>

#include "parvolet/browser/browser_input.h"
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

bool BrowserInput::open(const std::string& uri) {
    ConsoleLog::info("Opening browser input: " + uri);
    ConsoleLog::info("Browser resolution: " + std::to_string(config.width) + "x" +
                     std::to_string(config.height) + " @ " + std::to_string(config.fps) + "fps");
    url = uri;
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
    opened = true;
    running.store(true);
    clockStartMs = 0;
    ConsoleLog::info("Browser input opened - initializing CEF directly");
    tryInitializeCEF();
    // A page that never comes would keep the run waiting for ever. (The start of the engine has
    // said why.)
    return !failed;
}

bool BrowserInput::stopWithError(const std::string& message) {
    ConsoleLog::error(message);
    failed = true;
    return false;
}

bool BrowserInput::readPacket(AVPacket* packet) {
    if (!opened || !running.load()) return false;
    const int64_t nowMs = clock->nowMs();
    CapturingBackend* page = capturing();
    if (cefInitAttempted.load() && backend) {
        backend->doMessageLoopWork();
        pullAudio();
        fillLateSound(nowMs);
        if (page != nullptr) {
            if (page->hasLoadFailed())
                return stopWithError("Browser failed to load page - stopping");
            if (page->takePageReloaded() && !handleReload()) return false;
        }
        if (firstLoadOverdue(nowMs)) return false;
    }
    bool havePicture = false;
    {
        std::lock_guard lock(snapshotMutex);
        havePicture = !snapshot.empty();
    }
    if (!havePicture && page != nullptr) {
        page->deliverPicture();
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

bool BrowserInput::firstLoadOverdue(int64_t nowMs) {
    // A server that takes the request and never answers would keep the run waiting for ever. A
    // page that has come is kept even when an image or a script of it never loads.
    if (!pageArrived) {
        CapturingBackend* page = capturing();
        std::lock_guard lock(snapshotMutex);
        pageArrived = backend->isPageLoaded() || (page != nullptr && page->hasPageArrived()) ||
                      pictureReceived;
    }
    if (pageArrived || nowMs - loadRequestedMs < firstLoadLimit.count()) return false;
    const int64_t limit = firstLoadLimit.count();
    stopWithError(
        "Page did not arrive within " +
        (limit % 1000 == 0 ? std::to_string(limit / 1000) + " s" : std::to_string(limit) + " ms") +
        " - stopping: " + url);
    return true;
}

bool BrowserInput::handleReload() {
    ConsoleLog::info("Page reload detected - resetting muxer and encoders");
    if (resetCallback && !resetCallback()) {
        return stopWithError("Failed to reset output muxer on page reload");
    }
    if (!recreateEncoders()) return stopWithError("Failed to reset encoders on page reload");
    ConsoleLog::info("Page reload handling complete");
    return true;
}

bool BrowserInput::readClosingPacket(AVPacket* packet) {
    if (!closingMade) makeClosingPackets();
    if (closingPackets.empty()) return false;
    context->av_packet_move_ref(packet, closingPackets.front().get());
    closingPackets.pop_front();
    return true;
}

void BrowserInput::makeClosingPackets() {
    closingMade = true;
    if (!opened || failed || clockStartMs == 0 || lastEncodedSlot < 0) return;
    // The page's newest sound first.
    if (backend) {
        backend->doMessageLoopWork();
        pullAudio();
    }
    const auto keep = [this](AVPacketPtr& scratch) {
        if (scratch->size <= 0) return true;
        closingPackets.push_back(std::move(scratch));
        scratch = AVPacketPtr(context->av_packet_alloc(), AVPacketDeleter{context});
        return scratch != nullptr;
    };
    AVPacketPtr scratch(context->av_packet_alloc(), AVPacketDeleter{context});
    if (!scratch) return;
    // The picture held since the last one encoded lasts to the slot due now.
    const int64_t endSlot =
        std::max(lastEncodedSlot, (clock->nowMs() - clockStartMs) * config.fps / 1000);
    if (endSlot > lastEncodedSlot) {
        if (!encodeSlot(scratch.get(), endSlot, true) || !keep(scratch)) return;
    }
    drainEncoder(videoCodecContext.get(), videoStreamIndex);
    if (!audioCodecContext || firstAudioPts < 0) return;
    // The sound runs to the picture's end, in whole frames of the encoder.
    const int channels = audioCodecContext->ch_layout.nb_channels;
    const int64_t frameSize = audioCodecContext->frame_size;
    if (channels <= 0 || frameSize <= 0) return;
    const int64_t endSample = (endSlot + 1) * audioCodecContext->sample_rate / config.fps;
    const int64_t frames = std::max<int64_t>(0, (endSample - audioPts + frameSize - 1) / frameSize);
    audioBuffer.resize(static_cast<size_t>(frames * frameSize * channels), 0.0f);
    for (int64_t i = 0; i < frames; ++i) {
        if (encodeAudioFrame(scratch.get()) && !keep(scratch)) return;
    }
    drainEncoder(audioCodecContext.get(), audioStreamIndex);
}

void BrowserInput::drainEncoder(AVCodecContext* encoder, int32_t index) {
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

bool BrowserInput::encodeSlot(AVPacket* packet, int64_t slot, bool closing) {
    // The newest picture the engine holds is made only now, when it is going to be used.
    if (CapturingBackend* page = capturing()) page->deliverPicture();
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
    } else if (const int64_t second = slot / 30 * 30; second >= nextSlot && second > 0) {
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
    if (!encodeVideoFrame(videoFrame.get(), packet)) {
        failed = true;
        return false;
    }
    lastEncodedSlot = slot;
    if (!firstFrameEncoded.exchange(true)) {
        ConsoleLog::info("First real video frame encoded successfully");
    }
    return true;
}

void BrowserInput::onFrame(const uint8_t* bgra, int width, int height) {
    if (width <= 0 || height <= 0 || bgra == nullptr) return;
    const int evenWidth = width & ~1;
    const int evenHeight = height & ~1;
    std::lock_guard lock(snapshotMutex);
    pictureReceived = true;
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

bool BrowserInput::convertFrame(const uint8_t* bgra, int width, int height, int stride,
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

bool BrowserInput::makeScaler(int width, int height) {
    const Placement place = fit(width, height, config.width, config.height);
    scaler.reset(context->sws_getContext(width, height, AV_PIX_FMT_BGRA, place.width, place.height,
                                         AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr,
                                         nullptr));
    scalerWidth = scaler ? width : 0;
    scalerHeight = scaler ? height : 0;
    return scaler != nullptr;
}

bool BrowserInput::encodeVideoFrame(AVFrame* frame, AVPacket* packet) {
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

bool BrowserInput::encodeAudioFrame(AVPacket* packet) {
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

void BrowserInput::pullAudio() {
    CapturingBackend* page = capturing();
    if (page == nullptr) return;
    if (!audioDetected && page->isAudioActive()) {
        audioDetected = true;
        ConsoleLog::info("Audio stream detected from CEF");
    }
    if (!page->hasAudioData()) return;
    CapturingBackend::AudioBatch batch = page->takeAudioSamples();
    if (batch.samples.empty()) return;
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

void BrowserInput::fillLateSound(int64_t nowMs) {
    // Sound that has not come within lateSoundMs of its time is silence: the pictures cannot wait
    // for it (the playlist would fall behind the clock), and written later it would land in a
    // later segment than its pictures. What of it still comes is then dropped.
    if (!audioCodecContext || firstAudioPts < 0 || clockStartMs == 0) return;
    const int channels = audioCodecContext->ch_layout.nb_channels;
    const int rate = audioCodecContext->sample_rate;
    if (channels <= 0 || rate <= 0) return;
    const int64_t dueFrames = (nowMs - clockStartMs - lateSoundMs) * rate / 1000;
    const int64_t haveFrames = audioPts + static_cast<int64_t>(audioBuffer.size()) / channels;
    if (dueFrames <= haveFrames) return;
    audioBuffer.resize(audioBuffer.size() + static_cast<size_t>(dueFrames - haveFrames) * channels,
                       0.0f);
    lateSoundFrames += dueFrames - haveFrames;
}

void BrowserInput::appendAudio(const CapturingBackend::AudioBatch& batch) {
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
    const size_t limit =
        static_cast<size_t>(outChannels) * outRate * CapturingBackend::maxBufferedSeconds;
    if (audioBuffer.size() > limit) {
        audioBuffer.erase(audioBuffer.begin(),
                          audioBuffer.begin() + static_cast<long>(audioBuffer.size() - limit));
    }
}

}  // namespace parvolet::browser
