// A browser back end without an engine, for tests: synthetic pages on a clock the test moves.
// Pictures carry their paint number as twelve vertical stripes (white for a set bit, grey for a
// clear one, bit 0 at the left), so the number can be read back from the encoded output.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parvolet/browser/capturing_backend.h"
#include "parvolet/browser/clock.h"

namespace parvolet::test {

// Moves only when slept on or advanced; starts far from 0 (0 means "not started" to the input).
class FakeClock : public browser::Clock {
  public:
    int64_t nowMs() override { return now.load(); }
    void sleepMs(int milliseconds) override { now += milliseconds; }
    void advance(int64_t milliseconds) { now += milliseconds; }

  private:
    std::atomic<int64_t> now{1'700'000'000'000};
};

// What the fake page does, in milliseconds after loadURL.
struct FakePage {
    // Moving: a new picture paintsPerSecond times a second. Static: one picture, painted once
    // (an engine sends only changes).
    enum class Paint { Moving, Static };
    Paint paint = Paint::Moving;
    int paintsPerSecond = 30;
    int width = 1280;
    int height = 720;
    int toneHz = 0;  // 0: a page without sound
    // The engine holds the sound back from then on for this long, then hands it over at once (a
    // starved browser); -1: never.
    int64_t soundHeldAtMs = -1;
    int64_t soundHeldForMs = 0;
    int sampleRate = 48000;
    int channels = 2;
    int64_t loadAtMs = 40;
    // The document arrives (and the page makes sound) from then on; -1: when the page loads.
    int64_t arriveAtMs = -1;
    // Whether the fake tells of the arrival, as an engine that knows it does.
    bool announcesArrival = true;
    // The first picture; -1: on arrival.
    int64_t firstPaintAtMs = -1;
    std::vector<int64_t> reloadsAtMs;
    int64_t loadErrorAtMs = -1;
    bool initializeFails = false;
};

// What the test can see of the fake after the input has deleted it.
struct FakeRecord {
    int paints = 0;
    std::vector<std::string> scriptsRun;
    int viewportWidth = 0;
    int viewportHeight = 0;
    bool shutDown = false;
};

class FakeBrowserBackend : public browser::CapturingBackend {
  public:
    FakeBrowserBackend(FakePage page, std::shared_ptr<browser::Clock> clock,
                       std::shared_ptr<FakeRecord> record);

    bool initialize() override { return !page.initializeFails; }
    bool loadURL(const std::string& url) override;
    void setViewportSize(int width, int height) override;
    void doMessageLoopWork() override;
    void shutdown() override { record->shutDown = true; }
    const char* getName() const override { return "Fake"; }

  protected:
    bool hasMainFrame() override { return true; }
    void executeScript(const std::string& script) override { record->scriptsRun.push_back(script); }

  private:
    void paint();

    FakePage page;
    std::shared_ptr<browser::Clock> clock;
    std::shared_ptr<FakeRecord> record;
    std::string url;
    int64_t startMs = -1;
    bool arrived = false;
    bool loaded = false;
    bool painting = false;
    bool errorSent = false;
    size_t reloadsDone = 0;
    int64_t nextPaintMs = 0;
    int counter = 0;
    std::vector<uint8_t> picture;
    int pictureCounter = -1;
    int64_t audioSentMs = 0;
};

// The back end maker of a BrowserInput: a new fake (null when its initialize fails).
browser::BackendMaker fakeBackendMaker(const FakePage& page, std::shared_ptr<browser::Clock> clock,
                                       std::shared_ptr<FakeRecord> record);

// The picture of paint number `counter`, width x height BGRA.
std::vector<uint8_t> counterPicture(int width, int height, int counter);

// The paint numbers of the video frames that the playlist's segments hold, in order; -1 for a
// frame whose stripes do not read the same in its top, middle and bottom rows.
std::vector<int> readCounters(const std::string& playlist);

// Where a picture is in a frame: the first and last column and row that are not black (inclusive;
// right and bottom are -1 for a black frame).
struct PictureExtent {
    int left = 0;
    int top = 0;
    int right = -1;
    int bottom = -1;
    bool operator==(const PictureExtent&) const = default;
};

// The extent of the picture in the playlist's video frame `index`, measured through the middle
// of the frame decoded at width x height.
PictureExtent pictureExtent(const std::string& playlist, int index, int width = 1280,
                            int height = 720);

// The frequency of the tone in the playlist's sound, in Hz (mono mix, zero crossings).
double toneFrequency(const std::string& playlist);

}  // namespace parvolet::test
