/*
 * Carries one run from an opened FFmpeg context to a finished HLS output. The calls must come in
 * order: initialize builds the shared context, the two pipelines and the output; openInput builds
 * and opens the input and picks the processing mode; createOutput opens the muxer, adds its
 * streams and starts it; process runs one of three read loops and ends with finishOutput. An input
 * that supports resets calls resetOutput from inside its own reads, and that replaces the muxer,
 * so every step fetches it again through muxer() instead of keeping it. Each loop stops on an
 * interrupt, at the input's end, or once the output can no longer be written; input and output
 * failures are recorded in flags that decide the run's result.
 */
#include "parvolet/ffmpeg_wrapper.h"

#include <cstdio>
#include <utility>

#include "parvolet/console_log.h"
#include "parvolet/input_factory.h"

namespace parvolet {

namespace {

std::string fixed6(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

}  // namespace

// An empty InputMaker falls back to the input factory's createInput; the config is copied, so
// later changes to the caller's object do not reach the run.
FFmpegWrapper::FFmpegWrapper(const HLSConfig& config, InputMaker makeInput)
    : config(config), makeInput(makeInput ? std::move(makeInput) : InputMaker(createInput)) {}

FFmpegWrapper::~FFmpegWrapper() {
    // The interrupt callback is cleared first, then the output, then the input (whose callbacks
    // capture this wrapper), then the pipelines. The context is released last, after every object
    // built from it has let go of it.
    interruptCallback = nullptr;
    hlsOutput.reset();
    input.reset();
    audioPipeline.reset();
    videoPipeline.reset();
    context.reset();
}

// Must run before openInput, which refuses to work while initialized is false. If the context
// cannot load FFmpeg from ffmpegDir, no pipeline or output is built.
bool FFmpegWrapper::initialize(const std::string& ffmpegDir) {
    context = std::make_shared<FFmpegContext>();
    if (!context->initialize(ffmpegDir)) {
        ConsoleLog::error("Failed to initialize FFmpeg context");
        return false;
    }
    // FFmpeg writes its messages to standard error, which the parent keeps as the run's error
    // text: an encoder's information lines there would come before what failed.
    context->av_log_set_level(AV_LOG_WARNING);
    // Both pipelines and the output share this one context and each receives the run's config.
    videoPipeline = std::make_unique<VideoPipeline>(context, config);
    audioPipeline = std::make_unique<AudioPipeline>(context, config);
    hlsOutput = std::make_unique<HLSOutput>(context, config);
    ConsoleLog::info("FFmpeg context and pipelines initialized successfully");
    initialized = true;
    return true;
}

bool FFmpegWrapper::openInput(const std::string& uri) {
    if (!initialized) {
        ConsoleLog::error("FFmpeg not initialized");
        return false;
    }
    ConsoleLog::info("Opening input: " + uri);
    // The previous input, if there was one, is destroyed before a new one is built, so two inputs
    // never exist at the same time.
    input.reset();
    input = makeInput(uri, config, context);
    if (!input) {
        ConsoleLog::error("Failed to create input source for: " + uri);
        return false;
    }
    ConsoleLog::info("Input type: " + input->getTypeName());
    // The callback lets the input rebuild the output as a new part; a true return only decides
    // whether that is logged.
    if (input->setResetCallback([this] { return resetOutput(); })) {
        ConsoleLog::info("Page reload callback configured for browser input");
    }
    // Passed on so that the input's blocking waits end as soon as the run's interrupt callback
    // reports a stop.
    input->setInterruptCallback([this] { return isInterrupted(); });
    if (!input->open(uri)) {
        // A stop that cut the opening short is no failure: the input has said so.
        if (!isInterrupted()) ConsoleLog::error("Failed to open input source");
        return false;
    }
    inputFormatContext = input->getFormatContext();
    videoStreamIndex = input->getVideoStreamIndex();
    audioStreamIndex = input->getAudioStreamIndex();
    // A source without a video stream is refused outright, while a missing audio stream only
    // changes a log line.
    if (inputFormatContext == nullptr || videoStreamIndex < 0) {
        ConsoleLog::error("Invalid input format or no video stream found");
        return false;
    }
    if (audioStreamIndex < 0) {
        ConsoleLog::info("No audio stream (video-only source)");
    } else {
        ConsoleLog::info("Audio stream detected at index " + std::to_string(audioStreamIndex));
    }
    const AVStream* video = inputFormatContext->streams[videoStreamIndex];
    videoWidth = video->codecpar->width;
    videoHeight = video->codecpar->height;
    // The average frame rate as num/den: 30000/1001 gives 29.97. A zero denominator means the rate
    // is unknown, and 25 is assumed.
    videoFps = video->avg_frame_rate.den != 0
                   ? static_cast<double>(video->avg_frame_rate.num) / video->avg_frame_rate.den
                   : 25.0;
    // FFmpeg's duration is counted in microseconds, so 90500000 gives 90.5 seconds; an unknown
    // duration, as with a live stream, leaves the value at 0.
    if (inputFormatContext->duration != AV_NOPTS_VALUE) {
        durationSeconds = static_cast<double>(inputFormatContext->duration) / 1000000.0;
    }
    // The mode must be known before the lines below can pick the rate to log and decide whether a
    // decoder is needed.
    if (!analyzeInput()) return false;
    ConsoleLog::info("Video info:");
    ConsoleLog::info("  Codec: " + videoPipeline->getInputCodecName());
    ConsoleLog::info("  Resolution: " + std::to_string(videoWidth) + "x" +
                     std::to_string(videoHeight));
    // The rate of the pictures written: the run's own where it encodes them (a transcode, a web
    // page's pictures), the input's where it copies them.
    const double outputFps = mode == ProcessingMode::REMUX ? videoFps : config.fps;
    ConsoleLog::info("  FPS: " + fixed6(outputFps) +
                     (mode == ProcessingMode::TRANSCODE && outputFps != videoFps
                          ? " (the input's: " + fixed6(videoFps) + ")"
                          : std::string()));
    ConsoleLog::info("  Duration: " + fixed6(durationSeconds) + " seconds");
    // Only TRANSCODE decodes the input; both copying modes hand the packets on unchanged and need
    // no decoder.
    if (mode == ProcessingMode::TRANSCODE) {
        return videoPipeline->setupDecoder(inputFormatContext->streams[videoStreamIndex]);
    }
    return true;
}

// A programmatic input always gets PROGRAMMATIC mode; any other input gets TRANSCODE when the
// video pipeline's codec check is true, otherwise REMUX. It returns true in every case.
bool FFmpegWrapper::analyzeInput() {
    ConsoleLog::info("Analyzing input codec for HLS compatibility...");
    if (input && input->isProgrammatic()) {
        ConsoleLog::info("Input is programmatic: Using PROGRAMMATIC mode (generated packets)");
        mode = ProcessingMode::PROGRAMMATIC;
        return true;
    }
    mode = videoPipeline->analyzeCodec(inputFormatContext->streams[videoStreamIndex])
               ? ProcessingMode::TRANSCODE
               : ProcessingMode::REMUX;
    return true;
}

bool FFmpegWrapper::process() {
    // Both openInput and createOutput must have succeeded before this is called.
    if (inputFormatContext == nullptr || muxer() == nullptr) {
        ConsoleLog::error("Input or output not initialized");
        return false;
    }
    switch (mode) {
        case ProcessingMode::REMUX: return processRemux();
        case ProcessingMode::PROGRAMMATIC: return processProgrammatic();
        // TRANSCODE, and any other mode value, ends up in the transcoding loop.
        default: return processTranscode();
    }
}

// A pipeline or output that was never built counts as not failed.
bool FFmpegWrapper::outputFailed() const {
    return (hlsOutput && hlsOutput->writeFailed()) ||
           (videoPipeline && videoPipeline->outputFailed()) ||
           (audioPipeline && audioPipeline->outputFailed());
}

bool FFmpegWrapper::packetsRefused() const {
    return (videoPipeline && videoPipeline->packetsRefused()) ||
           (audioPipeline && audioPipeline->packetsRefused());
}

bool FFmpegWrapper::finishOutput() {
    if (outputFailed()) {
        ConsoleLog::error("HLS output could not be written");
        return false;
    }
    // packetsWritten counts the video pipeline's packets, so a run that wrote only audio also
    // takes this path.
    if (videoPipeline->packetsWritten() == 0) {
        // Segments are cut on pictures: a trailer now would list one without any duration. The
        // playlist still ends, so that no reader waits for entries.
        ConsoleLog::info("No media was written: the playlist ends without entries");
        if (!endPlaylist(config)) {
            outputUnfinished = true;
            return false;
        }
    } else if (context->av_write_trailer(muxer()) < 0 || hlsOutput->writeFailed()) {
        // The trailer closes the last segment and writes the playlist a last time, also after
        // the muxer refused the input: what was written before stays playable.
        ConsoleLog::error("Failed to write HLS trailer");
        outputUnfinished = true;
        return false;
    }
    // Checked after the trailer, so segments written before the refusals are finished even though
    // the run is reported as failed.
    if (packetsRefused()) {
        ConsoleLog::error("HLS output is incomplete: the muxer refused the input's packets");
        return false;
    }
    return true;
}

bool FFmpegWrapper::createOutput() {
    // Each step runs only if the previous one succeeded. The muxer is opened first, then streams
    // are added to it, and only then is it started with the part number and whether the input is
    // live.
    if (!hlsOutput->open(input->isProgrammatic()) || !addOutputStreams() ||
        !hlsOutput->start(partNumber, input->isLive())) {
        return false;
    }
    ConsoleLog::info("HLS output configured successfully");
    return true;
}

bool FFmpegWrapper::addOutputStreams() {
    AVFormatContext* output = muxer();
    // The video stream is created first, so its index comes before the audio stream's.
    AVStream* outputVideo = context->avformat_new_stream(output, nullptr);
    if (outputVideo == nullptr) {
        ConsoleLog::error("Failed to create output video stream");
        return false;
    }
    outputVideoStreamIndex = outputVideo->index;
    // A programmatic input may describe an audio stream only after it was opened, so the first
    // audio stream it lists now is taken. The index found stays set for later parts that
    // resetOutput builds.
    if (audioStreamIndex < 0 && input->isProgrammatic()) {
        if (AVFormatContext* described = input->getFormatContext()) {
            for (unsigned i = 0; i < described->nb_streams; ++i) {
                if (described->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                    audioStreamIndex = static_cast<int32_t>(i);
                    ConsoleLog::info("Found dynamic audio stream at index " +
                                     std::to_string(audioStreamIndex));
                    break;
                }
            }
        }
    }
    if (audioStreamIndex >= 0) {
        AVStream* outputAudio = context->avformat_new_stream(output, nullptr);
        if (outputAudio == nullptr) {
            ConsoleLog::error("Failed to create output audio stream");
            return false;
        }
        outputAudioStreamIndex = outputAudio->index;
        ConsoleLog::info("Created audio output stream at index " +
                         std::to_string(outputAudioStreamIndex));
    }
    // The streams are looked up in the format context saved by openInput, using the indices found
    // above.
    AVStream* inputVideo = inputFormatContext->streams[videoStreamIndex];
    AVStream* inputAudio =
        audioStreamIndex >= 0 ? inputFormatContext->streams[audioStreamIndex] : nullptr;
    if (mode == ProcessingMode::REMUX || mode == ProcessingMode::PROGRAMMATIC) {
        return configureCopiedStreams(inputVideo, inputAudio);
    }
    return configureTranscodedStreams(inputVideo, inputAudio);
}

bool FFmpegWrapper::configureCopiedStreams(AVStream* inputVideo, AVStream* inputAudio) {
    ConsoleLog::info(mode == ProcessingMode::REMUX ? "Configuring output for REMUX mode"
                                                   : "Configuring output for PROGRAMMATIC mode");
    AVStream* outputVideo = muxer()->streams[outputVideoStreamIndex];
    // Codec parameters and time base are copied unchanged, so copied packets keep their own time
    // stamps; the bitstream filter is therefore given the input's time base.
    if (context->avcodec_parameters_copy(outputVideo->codecpar, inputVideo->codecpar) < 0) {
        ConsoleLog::error("Failed to copy video codec parameters");
        return false;
    }
    outputVideo->time_base = inputVideo->time_base;
    if (outputAudioStreamIndex >= 0 && inputAudio != nullptr) {
        AVStream* outputAudio = muxer()->streams[outputAudioStreamIndex];
        if (context->avcodec_parameters_copy(outputAudio->codecpar, inputAudio->codecpar) < 0) {
            ConsoleLog::error("Failed to copy audio codec parameters");
            return false;
        }
        outputAudio->time_base = inputAudio->time_base;
        ConsoleLog::info("Audio stream configured (codec ID: " +
                         std::to_string(inputAudio->codecpar->codec_id) + ")");
    }
    if (!videoPipeline->setupBitstreamFilter(inputVideo, outputVideo, mode,
                                             inputVideo->time_base)) {
        ConsoleLog::error("Failed to setup bitstream filter");
        return false;
    }
    return true;
}

bool FFmpegWrapper::configureTranscodedStreams(AVStream* inputVideo, AVStream* inputAudio) {
    ConsoleLog::info("Configuring output for TRANSCODE mode");
    AVStream* outputVideo = muxer()->streams[outputVideoStreamIndex];
    // The encoder is set up first because the bitstream filter below is given the encoder's time
    // base.
    if (!videoPipeline->setupEncoder(outputVideo)) {
        ConsoleLog::error("Failed to setup video encoder");
        return false;
    }
    if (!videoPipeline->setupBitstreamFilter(inputVideo, outputVideo, mode,
                                             videoPipeline->getEncoderContext()->time_base)) {
        ConsoleLog::error("Failed to setup bitstream filter");
        return false;
    }
    // Audio is set up only when the input has audio and an output audio stream was created; the
    // audio pipeline builds its own encoder.
    if (inputAudio != nullptr && outputAudioStreamIndex >= 0 &&
        !audioPipeline->setup(inputAudio, muxer()->streams[outputAudioStreamIndex],
                              audioStreamIndex, inputFormatContext)) {
        ConsoleLog::error("Failed to setup audio encoder via AudioPipeline");
        return false;
    }
    return true;
}

bool FFmpegWrapper::resetOutput() {
    ConsoleLog::info("Resetting output: Closing and recreating HLS muxer");
    // The old part is closed, and the part number is raised before createOutput, which starts the
    // new part with that number.
    hlsOutput->close();
    ++partNumber;
    ConsoleLog::info("Starting Part " + std::to_string(partNumber));
    videoPipeline->reset();
    ConsoleLog::info("Reset video pipeline");
    audioPipeline->reset();
    ConsoleLog::info("Reset audio pipeline");
    // Cleared so that nothing is written to the old muxer's streams. If createOutput then fails,
    // the video index stays at -1, which processProgrammatic reports as a lost output.
    outputVideoStreamIndex = -1;
    outputAudioStreamIndex = -1;
    if (!createOutput()) {
        ConsoleLog::error("Failed to recreate HLS output");
        return false;
    }
    ConsoleLog::info("Output muxer reset complete");
    return true;
}

bool FFmpegWrapper::readInputPacket(AVPacket* packet) {
    // A stop also ends a read that waits for a stream (the input's interrupt callback).
    const bool read = context->av_read_frame(inputFormatContext, packet) >= 0;
    // hasFailed is asked only after a failed read, to tell an input that was refused from one that
    // simply ended.
    if (!read && input->hasFailed()) inputRefused = true;
    // A stop also overrides a read that succeeded, so the caller must still unreference the packet
    // it got.
    if (!isInterrupted()) return read;
    ConsoleLog::info("Processing interrupted by user (Ctrl+C)");
    return false;
}

bool FFmpegWrapper::processRemux() {
    ConsoleLog::info("Processing video: REMUX mode (fast, no quality loss)");
    AVPacketPtr packetHolder(context->av_packet_alloc(), AVPacketDeleter{context});
    AVPacket* packet = packetHolder.get();
    if (packet == nullptr) {
        ConsoleLog::error("Failed to allocate packet");
        return false;
    }
    int videoPackets = 0;
    int audioPackets = 0;
    const AVRational inputVideoTimeBase = inputFormatContext->streams[videoStreamIndex]->time_base;
    const AVRational outputVideoTimeBase = muxer()->streams[outputVideoStreamIndex]->time_base;
    // Any stream other than the chosen video and audio (subtitles, data) is read and dropped.
    while (readInputPacket(packet)) {
        if (packet->stream_index == videoStreamIndex) {
            ++videoPackets;
            // At debug level only: one progress line every 100 video packets.
            if (videoPackets % 100 == 0) {
                ConsoleLog::debug("Processed " + std::to_string(videoPackets) + " video packets, " +
                                  std::to_string(audioPackets) + " audio packets");
            }
            videoPipeline->writePacket(packet, muxer(), outputVideoStreamIndex, inputVideoTimeBase,
                                       outputVideoTimeBase);
        } else if (audioStreamIndex >= 0 && packet->stream_index == audioStreamIndex) {
            ++audioPackets;
            audioPipeline->processPacket(packet, inputFormatContext, muxer(), audioStreamIndex,
                                         outputAudioStreamIndex);
        }
        context->av_packet_unref(packet);
        // The packet is unreferenced before the break, so a stop never leaves a filled packet
        // behind.
        if (outputStopped()) break;
    }
    // Frees a packet that readInputPacket filled before it reported a stop.
    context->av_packet_unref(packet);
    // The bitstream filter is not flushed once the output has stopped. finishOutput still writes
    // the trailer when only packets were refused, and it returns false in both cases.
    if (outputStopped()) return finishOutput();
    // inputRefused is checked last, so the output is finished even for an input that was refused
    // partway through.
    if (!videoPipeline->flushBitstreamFilter(muxer(), outputVideoStreamIndex, inputVideoTimeBase,
                                             outputVideoTimeBase) ||
        !finishOutput() || inputRefused) {
        return false;
    }
    ConsoleLog::info("Processed " + std::to_string(videoPackets) + " video packets, " +
                     std::to_string(audioPackets) + " audio packets total");
    return true;
}

void FFmpegWrapper::encodeDecodedFrame(AVFrame* frame) {
    AVCodecContext* encoder = videoPipeline->getEncoderContext();
    // The source's own time stamps, moved to the encoder's 1/fps clock, keep the video in step
    // with the audio whatever the source's frame rate; frames closer together than one output
    // frame are dropped.
    const int64_t sourcePts = frame->best_effort_timestamp;
    int64_t pts = 0;
    // With an input time base of 1/90000 and an encoder time base of 1/30, a time stamp of 9000
    // becomes 3, and 10000 rounds to 3 as well, so that second frame is dropped below.
    if (sourcePts != AV_NOPTS_VALUE) {
        pts = context->av_rescale_q(sourcePts,
                                    inputFormatContext->streams[videoStreamIndex]->time_base,
                                    encoder->time_base);
    } else if (lastEncodedPts != AV_NOPTS_VALUE) {
        pts = lastEncodedPts + 1;
    }
    // Repeated or backward time stamps are dropped too, so the time stamps handed to the encoder
    // strictly increase.
    if (lastEncodedPts != AV_NOPTS_VALUE && pts <= lastEncodedPts) {
        ConsoleLog::debug("Dropping a frame closer than one output frame to the previous one");
        return;
    }
    if (!videoPipeline->encodeFrame(frame, pts)) return;
    // Recorded only after the encoder took the frame, so a refused frame does not hold back the
    // next one.
    lastEncodedPts = pts;
    AVPacketPtr encodedHolder(context->av_packet_alloc(), AVPacketDeleter{context});
    AVPacket* encoded = encodedHolder.get();
    if (encoded == nullptr) return;
    const AVRational outputTimeBase = muxer()->streams[outputVideoStreamIndex]->time_base;
    // Every packet the encoder has ready is written, until it asks for more input or has ended;
    // time stamps are moved from the encoder's clock to the output stream's.
    while (videoPipeline->receiveEncodedPacket(encoded) == 0) {
        videoPipeline->writePacket(encoded, muxer(), outputVideoStreamIndex, encoder->time_base,
                                   outputTimeBase);
        context->av_packet_unref(encoded);
    }
}

void FFmpegWrapper::decodeVideoPacket(AVPacket* packet, AVFrame* frame, int& decodedFrames,
                                      bool countFrames) {
    AVCodecContext* decoder = videoPipeline->getDecoderContext();
    // A packet the decoder refuses is logged and skipped; the loop goes on with the next one.
    if (context->avcodec_send_packet(decoder, packet) < 0) {
        ConsoleLog::error("Error sending packet to decoder");
        return;
    }
    while (context->avcodec_receive_frame(decoder, frame) == 0) {
        // Frames that come from draining (countFrames false) are encoded but not counted, so the
        // logged total leaves them out.
        if (countFrames && ++decodedFrames % 100 == 0) {
            ConsoleLog::info("Transcoded " + std::to_string(decodedFrames) + " frames");
        }
        encodeDecodedFrame(frame);
        context->av_frame_unref(frame);
        if (outputStopped()) break;
    }
}

bool FFmpegWrapper::processTranscode() {
    ConsoleLog::info("Processing video: TRANSCODE mode (decoding and re-encoding to H.264)");
    ConsoleLog::info("This may take longer but ensures HLS compatibility");
    AVPacketPtr packetHolder(context->av_packet_alloc(), AVPacketDeleter{context});
    AVPacket* packet = packetHolder.get();
    AVFramePtr frameHolder(context->av_frame_alloc(), AVFrameDeleter{context});
    AVFrame* frame = frameHolder.get();
    if (packet == nullptr || frame == nullptr) {
        ConsoleLog::error("Failed to allocate packet or frame");
        return false;
    }
    int decodedFrames = 0;
    // Cleared so that the run's first frame has no earlier time stamp to be compared with.
    lastEncodedPts = AV_NOPTS_VALUE;
    while (readInputPacket(packet)) {
        if (packet->stream_index == videoStreamIndex) {
            decodeVideoPacket(packet, frame, decodedFrames, true);
        } else if (packet->stream_index == audioStreamIndex && outputAudioStreamIndex >= 0) {
            audioPipeline->processPacket(packet, inputFormatContext, muxer(), audioStreamIndex,
                                         outputAudioStreamIndex);
        }
        context->av_packet_unref(packet);
        if (outputStopped()) break;
    }
    context->av_packet_unref(packet);
    // A null packet drains the decoder's last frames, unless the output has already stopped.
    if (!outputStopped()) decodeVideoPacket(nullptr, frame, decodedFrames, false);
    if (outputStopped()) return finishOutput();
    // After the decoder is drained, the video encoder is flushed, then the audio, then
    // finishOutput writes the trailer; if a flush fails, the method returns false at once.
    if (!videoPipeline->flushEncoder(muxer(), outputVideoStreamIndex)) {
        return false;
    }
    if (outputAudioStreamIndex >= 0 && !audioPipeline->flush(muxer(), outputAudioStreamIndex)) {
        return false;
    }
    if (!finishOutput() || inputRefused) return false;
    ConsoleLog::info("Transcoded " + std::to_string(decodedFrames) + " frames total");
    return true;
}

void FFmpegWrapper::writeProgrammaticPacket(AVPacket* packet) {
    // A reset inside readPacket replaces the output, so nothing of it is kept across reads.
    AVFormatContext* output = muxer();
    if (output != nullptr && packet->stream_index == outputVideoStreamIndex) {
        videoPipeline->writePacket(packet, output, outputVideoStreamIndex,
                                   inputFormatContext->streams[videoStreamIndex]->time_base,
                                   output->streams[outputVideoStreamIndex]->time_base);
    } else if (output != nullptr && packet->stream_index == outputAudioStreamIndex) {
        audioPipeline->processPacket(packet, inputFormatContext, output, audioStreamIndex,
                                     outputAudioStreamIndex);
    }
}

bool FFmpegWrapper::processProgrammatic() {
    ConsoleLog::info("Processing video: PROGRAMMATIC mode (generated packets from input)");
    AVPacketPtr packetHolder(context->av_packet_alloc(), AVPacketDeleter{context});
    AVPacket* packet = packetHolder.get();
    if (packet == nullptr) {
        ConsoleLog::error("Failed to allocate packet");
        return false;
    }
    int packetCount = 0;
    int emptyReads = 0;
    bool inputFailed = false;
    for (;;) {
        // A stop is checked before every read, because this loop does not go through
        // readInputPacket.
        if (isInterrupted()) {
            ConsoleLog::info("Processing interrupted by user (Ctrl+C)");
            break;
        }
        // readPacket returning false ends the stream; hasFailed tells an input that failed from
        // one that ended normally.
        if (!input->readPacket(packet)) {
            ConsoleLog::info("Stream ended by input");
            inputFailed = input->hasFailed();
            break;
        }
        if (packet->size <= 0) {
            ++emptyReads;
            // Empty reads in a row are allowed up to config.emptyReads, and without limit for a
            // live input. For example, with 3, the fourth empty read in a row ends the run, and
            // fails it if no packet ever arrived.
            if (emptyReads <= config.emptyReads || input->isLive()) continue;
            if (packetCount == 0) {
                ConsoleLog::error("No packets received after waiting");
                return false;
            }
            ConsoleLog::info("No more packets available, ending stream");
            break;
        }
        ++packetCount;
        if (packetCount % 100 == 0) {
            ConsoleLog::info("Processed " + std::to_string(packetCount) + " packets");
        }
        writeProgrammaticPacket(packet);
        context->av_packet_unref(packet);
        // Cleared after every real packet, so only empty reads in a row count.
        emptyReads = 0;
        if (outputStopped()) break;
    }
    context->av_packet_unref(packet);
    // A stopped run ends its picture and sound together.
    while (!inputFailed && !outputStopped() && input->readClosingPacket(packet)) {
        writeProgrammaticPacket(packet);
        context->av_packet_unref(packet);
    }
    // A reset whose createOutput failed leaves no muxer or no video stream, and nothing can be
    // finished.
    if (muxer() == nullptr || outputVideoStreamIndex < 0) {
        ConsoleLog::error("HLS output was lost while the input restarted");
        outputUnfinished = true;
        return false;
    }
    // An input that failed before any video packet was written gets no trailer.
    if (inputFailed && videoPipeline->packetsWritten() == 0) {
        // A trailer now would list a segment without any picture in it.
        ConsoleLog::error("Input failed before it delivered any picture");
        return false;
    }
    if (outputStopped()) return finishOutput();
    AVFormatContext* output = muxer();
    // Any frames held in the bitstream filter are written before the trailer.
    if (!videoPipeline->flushBitstreamFilter(
            output, outputVideoStreamIndex,
            inputFormatContext->streams[videoStreamIndex]->time_base,
            output->streams[outputVideoStreamIndex]->time_base) ||
        !finishOutput()) {
        return false;
    }
    // Reached only after the output was finished, so what arrived before the failure stays
    // playable.
    if (inputFailed) {
        // What arrived before the failure is finished and playable; the run still failed.
        ConsoleLog::error("Input failed after " + std::to_string(packetCount) + " packets");
        return false;
    }
    ConsoleLog::info("Processed " + std::to_string(packetCount) +
                     " packets total from programmatic input");
    return true;
}

}  // namespace parvolet
