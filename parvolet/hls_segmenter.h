// HLSSegmenter: the facade main drives: set up the wrapper in order, run it, report.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "parvolet/ffmpeg_wrapper.h"
#include "parvolet/hls_config.h"

namespace parvolet {

class HLSSegmenter {
  public:
    explicit HLSSegmenter(const HLSConfig& config, InputMaker makeInput = {});
    HLSSegmenter(const HLSSegmenter&) = delete;
    HLSSegmenter& operator=(const HLSSegmenter&) = delete;

    bool initialize(const std::string& ffmpegDir);
    // Given before initialize, it also ends the waits of the input's opening.
    void setInterruptCallback(std::function<bool()> callback);
    bool run();
    // After run: the output is not what it should be, whatever ended the run.
    bool outputBroken() const { return wrapper->outputBroken(); }
    // For a run that a stop cut short (in its set-up too): ends the playlist as it stands, so
    // that no reader waits for segments; false after an ERROR line.
    bool endPlaylist() const { return parvolet::endPlaylist(config); }

  private:
    HLSConfig config;
    bool initialized = false;
    std::function<bool()> interruptCallback;
    std::unique_ptr<FFmpegWrapper> wrapper;
};

}  // namespace parvolet
