// PageSound: the sound of a browser that draws on the run's private display. The browser plays
// into a sound server of the run's own (PulseAudio, with one null sink and its socket in a folder
// only this user can enter), and a recorder (parec) hands the sink's monitor over a pipe; both
// keep their files in the run's folder. The page's own tab is then not captured, which would
// frame the page's view and put a bar over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task_group.h"

namespace platform::process {
class Child;
}

namespace parvolet::browser::chromium {

struct PageSoundOptions {
    // The sound server and its recorder.
    std::string program;
    std::string recorder;
    // A folder only this user can enter, for the server's socket and its run-time files.
    std::string folder;
    // "NAME=value" over the caller's environment (the browser's home, say).
    std::vector<std::string> environment;
    std::chrono::milliseconds startLimit{10000};
    // The recorder's first sound, when it comes later than the silence before it says by more
    // than this, begins at the time it comes: the time stamps jump over the wait for the sink's
    // first sound.
    int64_t firstSoundLateMs = 0;
    // The sink's format: the encoder's, so that nothing is resampled.
    int sampleRate = 0;
    int channels = 0;
    std::function<bool()> interrupted;
    // Called with the stream's format before its first packet, on the capture thread.
    std::function<void(int channels, int sampleRate, int framesPerBuffer)> onStarted;
    // One plane per channel, `frames` samples each; `ptsMs` on a steady clock that keeps pace
    // with the samples and jumps where the server dropped sound. On the capture thread.
    std::function<void(const float* const* planes, int frames, int64_t ptsMs)> onPacket;
};

class PageSound {
  public:
    static trevanik::Result<std::unique_ptr<PageSound>> start(PageSoundOptions options);

    // Stops the capture (no callback follows) and the server.
    ~PageSound();
    PageSound(const PageSound&) = delete;
    PageSound& operator=(const PageSound&) = delete;

    // For the browser's PULSE_SERVER.
    const std::string& serverAddress() const { return address; }

  private:
    PageSound() = default;
    // Starts the stream with a period of silence, on the starting thread.
    void beginWithSilence();
    // On the reading thread, until the recorder's pipe ends.
    void readSound(int fd);
    void onData(const float* interleaved, uint32_t frames);

    PageSoundOptions options;
    std::string address;
    std::unique_ptr<platform::process::Child> server;
    std::unique_ptr<platform::process::Child> recorder;
    int64_t firstMs = 0;
    int64_t framesSeen = 0;
    // The recorder's first sound has set where the sink's sound lies on the clock.
    bool placed = false;
    std::vector<float> planes;
    std::vector<const float*> planePointers;
    // The reading thread, last: it is joined before what it uses goes.
    trevanik::TaskGroup tasks;
};

}  // namespace parvolet::browser::chromium
