// BrowserAudio: the page's sound on the run's clock, its resampling, the silence in the place of
// late sound and its AAC encoder.
#include "parvolet/browser/browser_audio.h"

#include <algorithm>
#include <string>
#include <utility>

#include "parvolet/browser/page_encoder.h"
#include "parvolet/console_log.h"

namespace parvolet::browser {

BrowserAudio::BrowserAudio(const HLSConfig& config, std::shared_ptr<FFmpegContext> context)
    : context(std::move(context)),
      config(config),
      encoder(nullptr, AVCodecContextDeleter{this->context}),
      frame(nullptr, AVFrameDeleter{this->context}),
      resampler(nullptr, SwrContextDeleter{this->context}) {}

bool BrowserAudio::setup(AVFormatContext* description, bool recreate) {
    const int sampleRate = recreate ? encoderSampleRate : config.sampleRate;
    const int channels = recreate ? encoderChannels : config.channels;
    ConsoleLog::info("Setting up AAC audio encoder: " + std::to_string(channels) + " channels @ " +
                     std::to_string(sampleRate) + " Hz");
    const AVCodec* codec = context->avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) {
        ConsoleLog::error("AAC encoder not found");
        return false;
    }
    encoder.reset(context->avcodec_alloc_context3(codec));
    if (!encoder) {
        ConsoleLog::error("Failed to allocate audio codec context");
        return false;
    }
    encoder->sample_rate = sampleRate;
    static const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    static const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    encoder->ch_layout = channels == 1 ? mono : stereo;
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->bit_rate = config.audioBitrate;
    encoder->time_base = AVRational{1, sampleRate};
    // Without an encoder the page's sound is dropped as it comes, not gathered.
    const auto fail = [this](const char* message) {
        ConsoleLog::error(message);
        encoder.reset();
        return false;
    };
    if (context->avcodec_open2(encoder.get(), codec, nullptr) < 0) {
        return fail("Failed to open AAC encoder");
    }
    if (!describeEncoder(*context, description, encoder.get(), audioStreamIndex, recreate)) {
        return fail("Failed to create audio stream");
    }
    if (!recreate) {
        ConsoleLog::info("Created audio stream at index " + std::to_string(audioStreamIndex));
    }
    frame.reset(context->av_frame_alloc());
    if (!frame) return fail("Failed to allocate audio frame");
    frame->format = encoder->sample_fmt;
    context->av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    frame->nb_samples = encoder->frame_size;
    frame->sample_rate = encoder->sample_rate;
    if (context->av_frame_get_buffer(frame.get(), 0) < 0) {
        return fail("Failed to allocate audio frame buffer");
    }
    encoderChannels = channels;
    encoderSampleRate = sampleRate;
    ConsoleLog::info("AAC audio encoder initialized successfully");
    return true;
}

bool BrowserAudio::discardEncoder() {
    return freeEncoder(context, encoder);
}

void BrowserAudio::restart() {
    pts = 0;
    started = false;
    lateSoundFrames = 0;
    buffer.clear();
    resampler.reset();  // its delay line holds sound of the old page
}

void BrowserAudio::close() {
    encoder.reset();
    frame.reset();
    resampler.reset();
}

bool BrowserAudio::encodeFrame(AVPacket* packet) {
    if (!encoder || !frame) return false;
    // The buffer holds samples in the encoder's own layout.
    const int channels = encoder->ch_layout.nb_channels;
    const int frameSize = encoder->frame_size;
    const size_t needed = static_cast<size_t>(channels) * frameSize;
    if (channels <= 0 || frameSize <= 0 || buffer.size() < needed) return false;
    if (context->av_frame_make_writable(frame.get()) < 0) return false;
    for (int c = 0; c < channels; ++c) {
        auto* plane = reinterpret_cast<float*>(frame->data[c]);
        for (int s = 0; s < frameSize; ++s) plane[s] = buffer[s * channels + c];
    }
    frame->pts = pts;
    pts += frameSize;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(needed));
    if (context->avcodec_send_frame(encoder.get(), frame.get()) < 0) {
        ConsoleLog::error("Error sending audio frame to encoder");
        return false;
    }
    const int result = context->avcodec_receive_packet(encoder.get(), packet);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return false;
    if (result < 0) {
        ConsoleLog::error("Error receiving encoded audio packet");
        return false;
    }
    packet->stream_index = audioStreamIndex;
    return true;
}

void BrowserAudio::finish(int64_t pictures, std::deque<AVPacketPtr>& packets) {
    if (!encoder || !started) return;
    const int channels = encoder->ch_layout.nb_channels;
    const int64_t frameSize = encoder->frame_size;
    if (channels <= 0 || frameSize <= 0) return;
    const int64_t endSample = pictures * encoder->sample_rate / config.fps;
    const int64_t frames = std::max<int64_t>(0, (endSample - pts + frameSize - 1) / frameSize);
    buffer.resize(static_cast<size_t>(frames * frameSize * channels), 0.0f);
    for (int64_t i = 0; i < frames; ++i) {
        AVPacketPtr packet(context->av_packet_alloc(), AVPacketDeleter{context});
        if (!packet) return;
        if (encodeFrame(packet.get())) packets.push_back(std::move(packet));
    }
    drainEncoder(context, encoder.get(), audioStreamIndex, packets);
}

void BrowserAudio::add(CapturingBackend::AudioBatch batch, int64_t clockStartMs, int64_t nowMs) {
    ++batchCount;
    // Without an encoder the sound is taken and dropped, so that it piles up nowhere.
    if (!encoder) return;
    // Sound from before the first picture has no place on the run's clock.
    if (clockStartMs == 0) return;
    if (!started && encoderSampleRate > 0) {
        started = true;
        ConsoleLog::info("First audio after video start - audio PTS starts from 0");
        // Sound gathered before the picture's clock started would run ahead of the picture:
        // of the first batch only what the clock has seen go by is kept.
        if (batch.channels > 0 && batch.sampleRate > 0) {
            const int64_t seen = (nowMs - clockStartMs) * batch.sampleRate / 1000;
            const auto frames = static_cast<int64_t>(batch.samples.size() / batch.channels);
            if (frames > seen) {
                batch.samples.erase(batch.samples.begin(),
                                    batch.samples.begin() + (frames - seen) * batch.channels);
            } else if (encoder->sample_rate > 0) {
                // Sound that begins after the first picture begins at its own time: the sound
                // track starts later than the picture rather than ahead of it.
                pts = (seen - frames) * encoder->sample_rate / batch.sampleRate;
            }
        }
    }
    append(batch);
    if (batchCount % 50 == 0) {
        ConsoleLog::info("Audio packet #" + std::to_string(batchCount) +
                         " received, buffer size: " + std::to_string(buffer.size()) + " samples");
    }
}

void BrowserAudio::fillLate(int64_t clockStartMs, int64_t nowMs) {
    // Sound that has not come within the late-sound setting of its time is silence: the pictures
    // cannot wait for it (the playlist would fall behind the clock), and written later it would
    // land in a later segment than its pictures. What of it still comes is then dropped.
    if (!encoder || !started || clockStartMs == 0) return;
    const int channels = encoder->ch_layout.nb_channels;
    const int rate = encoder->sample_rate;
    if (channels <= 0 || rate <= 0) return;
    const int64_t dueFrames = (nowMs - clockStartMs - config.lateSoundMs) * rate / 1000;
    const int64_t haveFrames = pts + static_cast<int64_t>(buffer.size()) / channels;
    if (dueFrames <= haveFrames) return;
    buffer.resize(buffer.size() + static_cast<size_t>(dueFrames - haveFrames) * channels, 0.0f);
    lateSoundFrames += dueFrames - haveFrames;
}

void BrowserAudio::append(const CapturingBackend::AudioBatch& batch) {
    const int outChannels = encoder->ch_layout.nb_channels;
    const int outRate = encoder->sample_rate;
    if (batch.channels <= 0 || batch.sampleRate <= 0) return;
    const size_t appendedFrom = buffer.size();
    if (batch.channels == outChannels && batch.sampleRate == outRate) {
        buffer.insert(buffer.end(), batch.samples.begin(), batch.samples.end());
    } else {
        if (!makeResampler(batch)) return;
        const int inFrames = static_cast<int>(batch.samples.size() / batch.channels);
        const int capacity =
            static_cast<int>(static_cast<int64_t>(inFrames) * outRate / batch.sampleRate) + 256;
        buffer.resize(appendedFrom + static_cast<size_t>(capacity) * outChannels);
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(buffer.data() + appendedFrom)};
        const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(batch.samples.data())};
        const int converted = context->swr_convert(resampler.get(), out, capacity, in, inFrames);
        buffer.resize(appendedFrom + static_cast<size_t>(std::max(converted, 0)) * outChannels);
    }
    // Sound whose time has already been filled with silence comes too late to be used.
    const size_t added = (buffer.size() - appendedFrom) / outChannels;
    if (lateSoundFrames > 0 && added > 0) {
        const auto dropped = static_cast<size_t>(std::min<int64_t>(lateSoundFrames, added));
        buffer.erase(buffer.begin() + static_cast<long>(appendedFrom),
                     buffer.begin() + static_cast<long>(appendedFrom + dropped * outChannels));
        lateSoundFrames -= static_cast<int64_t>(dropped);
    }
    // Bounded like the back end's buffer: the oldest sound goes first.
    const size_t limit = static_cast<size_t>(outChannels) * outRate * config.bufferedSoundSeconds;
    if (buffer.size() > limit) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(buffer.size() - limit));
    }
}

bool BrowserAudio::makeResampler(const CapturingBackend::AudioBatch& batch) {
    if (resampler && resamplerChannels == batch.channels && resamplerRate == batch.sampleRate) {
        return true;
    }
    const int outChannels = encoder->ch_layout.nb_channels;
    const int outRate = encoder->sample_rate;
    AVChannelLayout inLayout{};
    context->av_channel_layout_default(&inLayout, batch.channels);
    AVChannelLayout outLayout = encoder->ch_layout;  // native order: nothing allocated
    SwrContext* allocated = nullptr;
    if (context->swr_alloc_set_opts2(&allocated, &outLayout, AV_SAMPLE_FMT_FLT, outRate, &inLayout,
                                     AV_SAMPLE_FMT_FLT, batch.sampleRate, 0, nullptr) < 0 ||
        allocated == nullptr) {
        ConsoleLog::error("Failed to set up the page audio resampler");
        return false;
    }
    resampler.reset(allocated);
    if (context->swr_init(resampler.get()) < 0) {
        ConsoleLog::error("Failed to initialize the page audio resampler");
        resampler.reset();
        return false;
    }
    resamplerChannels = batch.channels;
    resamplerRate = batch.sampleRate;
    ConsoleLog::info("Resampling page audio: " + std::to_string(batch.channels) + " channels @ " +
                     std::to_string(batch.sampleRate) + " Hz -> " + std::to_string(outChannels) +
                     " channels @ " + std::to_string(outRate) + " Hz");
    return true;
}

}  // namespace parvolet::browser
