/*
 * Drives one run through its FFmpegWrapper. initialize loads the libraries, opens the input and
 * creates the output in that order, stopping at the first failure with an ERROR line. run
 * processes only after initialize has succeeded.
 */
#include "parvolet/hls_segmenter.h"

#include <utility>

#include "parvolet/console_log.h"

namespace parvolet {

HLSSegmenter::HLSSegmenter(const HLSConfig& config, InputMaker makeInput)
    : config(config),
      wrapper(std::make_unique<FFmpegWrapper>(this->config, std::move(makeInput))) {}

bool HLSSegmenter::initialize(const std::string& ffmpegDir) {
    ConsoleLog::info("Initializing Parvolet...");
    ConsoleLog::info("  Input: " + config.inputUri);
    ConsoleLog::info("  Output: " + config.outputDir);
    ConsoleLog::info("  FFmpeg libs: " + ffmpegDir);
    if (!wrapper->initialize(ffmpegDir)) {
        ConsoleLog::error("Failed to load FFmpeg libraries");
        return false;
    }
    if (!wrapper->openInput(config.inputUri)) {
        // A failed open that the interrupt callback asked for prints no ERROR line; without a
        // callback, the line is always printed.
        if (!interruptCallback || !interruptCallback())
            ConsoleLog::error("Failed to open input file");
        return false;
    }
    if (!wrapper->createOutput()) {
        ConsoleLog::error("Failed to setup HLS output");
        return false;
    }
    // Set only after all three steps have succeeded; run checks it.
    initialized = true;
    return true;
}

void HLSSegmenter::setInterruptCallback(std::function<bool()> callback) {
    interruptCallback = std::move(callback);
    // Set before initialize, it also ends the input's waits while it opens.
    wrapper->interruptCallback = interruptCallback;
}

bool HLSSegmenter::run() {
    if (!initialized || !wrapper) {
        ConsoleLog::error("Parvolet not initialized");
        return false;
    }
    if (!wrapper->process()) {
        ConsoleLog::error("Failed to process video");
        return false;
    }
    ConsoleLog::info("HLS generated successfully");
    return true;
}

}  // namespace parvolet
