// BrowserInput: construction, the encoders and their rebuilding, the start of the back end,
// closing and the small StreamInput operations.
#include "parvolet/browser/browser_input.h"

#include <utility>

#include "parvolet/console_log.h"

namespace parvolet::browser {

BrowserInput::BrowserInput(const HLSConfig& config, std::shared_ptr<FFmpegContext> context,
                           BackendMaker makeBackend, std::shared_ptr<Clock> clock,
                           std::chrono::milliseconds firstLoadLimit)
    : context(std::move(context)),
      formatContext(nullptr, AVFormatContextDeleter{this->context}),
      videoCodecContext(nullptr, AVCodecContextDeleter{this->context}),
      audioCodecContext(nullptr, AVCodecContextDeleter{this->context}),
      scaler(nullptr, SwsContextDeleter{this->context}),
      videoFrame(nullptr, AVFrameDeleter{this->context}),
      audioFrame(nullptr, AVFrameDeleter{this->context}),
      config(config),
      resampler(nullptr, SwrContextDeleter{this->context}),
      makeBackend(std::move(makeBackend)),
      clock(std::move(clock)),
      firstLoadLimit(firstLoadLimit) {
    if (!this->makeBackend) {
        this->makeBackend = [context = this->context](InterruptCheck interrupted) {
            return createBrowserBackend(context, std::move(interrupted));
        };
    }
}

BrowserInput::~BrowserInput() {
    close();
}

std::string BrowserInput::getTypeName() {
    return backend ? std::string("Browser (") + backend->getName() + ")" : "Browser";
}

bool BrowserInput::setResetCallback(std::function<bool()> callback) {
    resetCallback = std::move(callback);
    return true;
}

void BrowserInput::setInterruptCallback(std::function<bool()> callback) {
    interruptCallback = std::move(callback);
}

bool BrowserInput::describeStream(const AVCodecContext* encoder, int32_t& index, bool recreate) {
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

bool BrowserInput::setupVideoEncoder(bool recreate) {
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
    // One thread keeps up with a page at this size and preset; more would only wake each
    // other for every picture, which costs a still page more than encoding it.
    encoder->thread_count = 1;
    context->av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
    context->av_opt_set(encoder->priv_data, "tune", "zerolatency", 0);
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

bool BrowserInput::setupAudioEncoder(int sampleRate, int channels, bool recreate) {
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

bool BrowserInput::recreateEncoders() {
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

void BrowserInput::tryInitializeCEF() {
    if (cefInitAttempted.load() || url.empty()) return;
    // An interrupted start is no failure: the run ends at its first look at the interrupt.
    const auto interrupted = [this] {
        if (!isInterrupted()) return false;
        ConsoleLog::info("Browser start interrupted");
        cefInitAttempted.store(true);
        return true;
    };
    if (interrupted()) return;
    ConsoleLog::info("Initializing CEF browser backend...");
    backend = makeBackend([this] { return isInterrupted(); });
    if (!backend && interrupted()) return;
    if (!backend) {
        ConsoleLog::error("Failed to create browser backend");
        cefInitAttempted.store(true);
        failed = true;
        return;
    }
    capturingBackend = dynamic_cast<CapturingBackend*>(backend.get());
    ConsoleLog::info(std::string("Using browser backend: ") + backend->getName());
    backend->setViewportSize(config.width, config.height);
    backend->setFrameCallback(
        [this](const uint8_t* pixels, int width, int height) { onFrame(pixels, width, height); });
    if (CapturingBackend* page = capturing()) {
        page->setJavascriptEnabled(config.enableJavaScript);
        if (!config.enableJavaScript) {
            ConsoleLog::info("JavaScript injection disabled (--no-js flag)");
        }
    }
    ConsoleLog::info("Loading URL: " + url);
    const bool loading = backend->loadURL(url);
    // The engine's own set-up before it asks for the page does not count.
    loadRequestedMs = clock->nowMs();
    if (loading) {
        ConsoleLog::info("CEF initialized successfully");
    } else if (!interrupted()) {
        ConsoleLog::error("Failed to load URL in browser");
        failed = true;
    }
    cefInitAttempted.store(true);
}

void BrowserInput::close() {
    if (!opened) return;
    running.store(false);
    if (backend) {
        backend->shutdown();
        capturingBackend = nullptr;
        backend.reset();
    }
    formatContext.reset();
    videoCodecContext.reset();
    audioCodecContext.reset();
    scaler.reset();
    videoFrame.reset();
    audioFrame.reset();
    resampler.reset();
    opened = false;
    ConsoleLog::info("Browser input closed");
}

}  // namespace parvolet::browser
