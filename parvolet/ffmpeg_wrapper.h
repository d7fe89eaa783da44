// FFmpegWrapper: the engine of one run, from the FFmpeg table to the finished HLS output.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "parvolet/audio_pipeline.h"
#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"
#include "parvolet/hls_output.h"
#include "parvolet/processing_mode.h"
#include "parvolet/stream_input.h"
#include "parvolet/video_pipeline.h"

namespace parvolet {

// Builds the input for an address; the input factory's createInput unless a caller says else.
using InputMaker = std::function<std::unique_ptr<StreamInput>(const std::string&, const HLSConfig&,
                                                              std::shared_ptr<FFmpegContext>)>;

class FFmpegWrapper {
  public:
    explicit FFmpegWrapper(const HLSConfig& config, InputMaker makeInput = {});
    FFmpegWrapper(const FFmpegWrapper&) = delete;
    FFmpegWrapper& operator=(const FFmpegWrapper&) = delete;
    ~FFmpegWrapper();

    bool initialize(const std::string& ffmpegDir);
    bool openInput(const std::string& uri);
    bool createOutput();
    bool resetOutput();
    bool process();

    ProcessingMode getMode() const { return mode; }
    // True when the run's output is not what it should be: files that could not be written, an
    // output that could not be finished, or packets that the muxer kept refusing. An interrupt
    // excuses none of these.
    bool outputBroken() const { return outputFailed() || packetsRefused() || outputUnfinished; }

    std::function<bool()> interruptCallback;

  private:
    bool analyzeInput();
    // The input's next packet; false at its end and once a stop has come.
    bool readInputPacket(AVPacket* packet);
    bool processRemux();
    bool processTranscode();
    bool processProgrammatic();
    // Writes one packet of a programmatic input to the output stream of its index.
    void writeProgrammaticPacket(AVPacket* packet);
    bool isInterrupted() const { return interruptCallback && interruptCallback(); }
    // The output files can no longer be written.
    bool outputFailed() const;
    // The muxer has refused so many packets in a row that the input's stream is broken.
    bool packetsRefused() const;
    // Either of the two: the loops stop writing.
    bool outputStopped() const { return outputFailed() || packetsRefused(); }
    // Sends one decoded frame to the encoder and writes what the encoder has ready.
    void encodeDecodedFrame(AVFrame* frame);
    // Decodes one packet (null: drain the decoder) and encodes every frame it yields.
    void decodeVideoPacket(AVPacket* packet, AVFrame* frame, int& decodedFrames, bool countFrames);
    bool finishOutput();
    // The output's streams, copied from the input's or fed by the encoders; false after an
    // ERROR line.
    bool addOutputStreams();
    bool configureCopiedStreams(AVStream* inputVideo, AVStream* inputAudio);
    bool configureTranscodedStreams(AVStream* inputVideo, AVStream* inputAudio);
    // The muxer of the output's current part, or null.
    AVFormatContext* muxer() const { return hlsOutput ? hlsOutput->format() : nullptr; }

    bool initialized = false;
    std::shared_ptr<FFmpegContext> context;
    std::unique_ptr<VideoPipeline> videoPipeline;
    std::unique_ptr<AudioPipeline> audioPipeline;
    std::unique_ptr<StreamInput> input;
    AVFormatContext* inputFormatContext = nullptr;
    int32_t videoStreamIndex = -1;
    int32_t audioStreamIndex = -1;
    std::unique_ptr<HLSOutput> hlsOutput;
    int32_t outputVideoStreamIndex = -1;
    int32_t outputAudioStreamIndex = -1;
    ProcessingMode mode = ProcessingMode::REMUX;
    int32_t videoWidth = 0;
    int32_t videoHeight = 0;
    double videoFps = 0.0;
    double durationSeconds = 0.0;
    HLSConfig config;
    int32_t partNumber = 0;
    InputMaker makeInput;
    // Transcoding: the last time stamp handed to the encoder, in its time base.
    int64_t lastEncodedPts = AV_NOPTS_VALUE;
    // The trailer failed, or the output was lost before it could be written.
    bool outputUnfinished = false;
    // The input was refused while it was read (a list that names itself): what came before it is
    // finished, the run still failed.
    bool inputRefused = false;
};

}  // namespace parvolet
