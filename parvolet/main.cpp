// parvolet: turns one media file or network stream into an HLS playlist with MPEG-TS segments.
#include <signal.h>

#include "parvolet/command_line.h"
#include "parvolet/console_log.h"
#include "parvolet/discovery.h"
#include "parvolet/hls_segmenter.h"
#include "parvolet/input_factory.h"
#include "parvolet/interrupt.h"
#include "platform/linux/process/namespaces.h"

using parvolet::ConsoleLog;

int main(int argc, char** argv) {
    // A parent that stops reading our output must not kill the run.
    ::signal(SIGPIPE, SIG_IGN);

    auto config = parvolet::parseArguments(argc, argv);
    if (!config) return 1;
    config->readEnvironment();
    if (!parvolet::validateInput(config->inputUri)) return 1;
    if (!parvolet::validateOutputDirectory(config->outputDir)) return 1;

    ConsoleLog::info("=== Parvolet ===");
    ConsoleLog::info("Input: " + config->inputUri);
    ConsoleLog::info("Output: " + config->outputDir);
    ConsoleLog::info("");

    // A page's browser and its display get System V IPC of their own (the browser's back end);
    // without privilege that takes a user namespace, which a process enters only while it has
    // one thread.
    if (parvolet::detectInputType(config->inputUri) == "browser") {
        if (auto entered = platform::process::enterOwnUserNamespace(); !entered) {
            ConsoleLog::info("No user namespace of the run's own: " + entered.error().text());
        }
    }

    parvolet::InterruptWatcher interruptWatcher;

    const parvolet::FFmpegLocation location = parvolet::detectFFmpeg();
    if (!location.found) {
        ConsoleLog::error("Neither OBS Studio nor FFmpeg found in the system");
        ConsoleLog::error("Please install OBS Studio (recommended) or FFmpeg");
        return 1;
    }
    ConsoleLog::info("FFmpeg libraries detected from: " + location.sourceName);
    ConsoleLog::info("");

    // Lives until main returns, so the pipeline is released after the final lines.
    parvolet::HLSSegmenter segmenter(*config);
    // Before the set-up: a web page's browser takes seconds to start, and a stop must not wait.
    segmenter.setInterruptCallback([] { return parvolet::interrupted.load(); });
    const bool initialized = segmenter.initialize(location.ffmpegLibDir);
    // A stop cuts the set-up short too (a stream that takes the connection and never answers):
    // the run has been interrupted, which is no failure.
    if (!initialized && !parvolet::interrupted.load()) {
        ConsoleLog::error("Failed to initialize Parvolet");
        return 1;
    }
    const bool succeeded = initialized && segmenter.run();
    const bool outputBroken = segmenter.outputBroken();
    if (succeeded) {
        ConsoleLog::info("");
        ConsoleLog::info("Process completed successfully");
        return 0;
    }
    // An interrupt ends the run early, which is no failure; an output that could not be
    // written or finished stays one. Whenever the stop came, the playlist says it has ended.
    if (parvolet::interrupted.load() && !outputBroken && segmenter.endPlaylist()) {
        ConsoleLog::info("Stream interrupted by user");
        ConsoleLog::info("");
        ConsoleLog::info("Process completed successfully");
        return 0;
    }
    ConsoleLog::error("Failed to generate HLS stream");
    return 1;
}
