/*
 * Plays a synthetic page on a clock the test moves, and reads the encoded result back. Each
 * doMessageLoopWork call measures the time since loadURL and fires, in a fixed order, whatever the
 * page's schedule owes by then: the load error, arrival with the start of the audio stream, load,
 * the first paint, reloads, further paints and 10 ms tone packets. One call after a big clock jump
 * therefore catches up on all of them, and flags and next-due times keep each event from firing
 * twice. Paints carry a counter drawn as stripes; readCounters, pictureExtent and toneFrequency
 * use ffmpeg to recover counters, picture bounds and pitch.
 */
#include "fake_browser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "parvolet/hls_config.h"
#include "test_support.h"

namespace parvolet::test {

namespace {

// Bits of the counter shown per picture, so readCounters sees counter 4097 as 1 because only bits
// 0 to 11 are drawn.
constexpr int stripes = 12;
// A clear stripe is grey, not black: the black around a picture that was fitted into the frame
// is told from the picture by it.
constexpr uint8_t clearStripe = 80;
constexpr uint8_t setStripe = 235;
// Both stripe shades, 80 and 235, are at or above this, so extentOf counts either as picture; the
// 160 cut in readCounters falls between them.
constexpr int blackBelow = 48;

// Frames of the playlist's video decoded as grey bytes, `width` x `height` each.
std::string greyFrames(const std::string& playlist, int width, int height,
                       const std::string& select = "") {
    // A select filter, when given, runs before scaling, so its frame number counts the playlist's
    // frames as decoded.
    std::string filter = "scale=" + std::to_string(width) + ":" + std::to_string(height);
    if (!select.empty()) filter = select + "," + filter;
    // Every picture encoded, once: none is repeated to fill the slots it holds.
    return run({"/usr/bin/ffmpeg", "-v", "error", "-i", playlist, "-map", "0:v", "-fps_mode",
                "passthrough", "-vf", filter, "-pix_fmt", "gray", "-f", "rawvideo", "-"})
        .out;
}

// The bounds of what is not black in one grey frame: along row `y` and along column `x`.
PictureExtent extentOf(const uint8_t* frame, int width, int height, int x, int y) {
    // Starts inverted, with left at width and right at -1, so a line with nothing at or above
    // blackBelow leaves right - left + 1 negative: at width 192 that is -192, which readCounters
    // takes as no picture.
    PictureExtent extent{width, height, -1, -1};
    // Only row y and column x are scanned, and a dark gap inside the picture still counts as
    // picture, since right and bottom just take the last bright pixel.
    for (int column = 0; column < width; ++column) {
        if (frame[y * width + column] < blackBelow) continue;
        extent.left = std::min(extent.left, column);
        extent.right = column;
    }
    for (int row = 0; row < height; ++row) {
        if (frame[row * width + x] < blackBelow) continue;
        extent.top = std::min(extent.top, row);
        extent.bottom = row;
    }
    return extent;
}
constexpr int audioPacketMs = 10;

}  // namespace

// The capturing base is sized by the default buffered sound length of HLSConfig.
FakeBrowserBackend::FakeBrowserBackend(FakePage page, std::shared_ptr<browser::Clock> clock,
                                       std::shared_ptr<FakeRecord> record)
    : CapturingBackend(HLSConfig{}.bufferedSoundSeconds),
      page(std::move(page)),
      clock(std::move(clock)),
      record(std::move(record)) {}

bool FakeBrowserBackend::loadURL(const std::string& address) {
    url = address;
    // startMs marks time zero for every time in FakePage; doMessageLoopWork does nothing while it
    // is still -1.
    startMs = clock->nowMs();
    return true;
}

void FakeBrowserBackend::setViewportSize(int width, int height) {
    record->viewportWidth = width;
    record->viewportHeight = height;
}

void FakeBrowserBackend::paint() {
    // The BGRA picture is rebuilt only when the counter has moved since the last build; every call
    // is counted in the record and hands that buffer to onPaint.
    if (pictureCounter != counter) {
        picture = counterPicture(page.width, page.height, counter);
        pictureCounter = counter;
    }
    ++record->paints;
    onPaint(picture.data(), page.width, page.height);
}

void FakeBrowserBackend::doMessageLoopWork() {
    if (startMs < 0) return;
    const int64_t elapsed = clock->nowMs() - startMs;
    // Sent once, at its own time, whether or not the page has arrived or loaded.
    if (page.loadErrorAtMs >= 0 && elapsed >= page.loadErrorAtMs && !errorSent) {
        errorSent = true;
        onLoadError(url, "net::ERR_NAME_NOT_RESOLVED");
    }
    // With arriveAtMs -1 and loadAtMs 40, the page arrives at 40 ms, together with its load.
    const int64_t arrivesAtMs = page.arriveAtMs >= 0 ? page.arriveAtMs : page.loadAtMs;
    if (!arrived && elapsed >= arrivesAtMs) {
        arrived = true;
        if (page.announcesArrival) onPageArrived();
        // Sound is counted from arrival, so the first 10 ms packet is due 10 ms later.
        audioSentMs = elapsed;
        if (page.toneHz > 0) {
            // The last value is one packet's frames: 48000 / 100 = 480.
            onAudioStreamStarted(page.channels, page.sampleRate, page.sampleRate / 100);
        }
    }
    // Load is kept apart from arrival, so when arriveAtMs is later than loadAtMs, onPageLoaded
    // comes first.
    if (!loaded && elapsed >= page.loadAtMs) {
        loaded = true;
        onPageLoaded();
    }
    // Before arrival nothing is painted, reloaded or sounded, even on a loaded page.
    if (!arrived) return;
    const int64_t paintsFromMs = page.firstPaintAtMs >= 0 ? page.firstPaintAtMs : arrivesAtMs;
    if (!painting && elapsed >= paintsFromMs) {
        painting = true;
        nextPaintMs = elapsed;
        paint();
    }
    // Reloads wait for the first load and are taken in list order, each one a further
    // onPageLoaded; after a long jump several fire in one call.
    while (loaded && reloadsDone < page.reloadsAtMs.size() &&
           elapsed >= page.reloadsAtMs[reloadsDone]) {
        ++reloadsDone;
        onPageLoaded();
    }
    if (painting && page.paint != FakePage::Paint::Static) {
        // Catches up on every paint due. nextPaintMs equals elapsed when painting starts, so
        // counter 1 follows counter 0 in the same call. At 30 per second the step is 1000 / 30 =
        // 33 ms, so a call 100 ms later paints at 33, 66 and 99.
        while (nextPaintMs <= elapsed) {
            ++counter;
            paint();
            nextPaintMs += 1000 / page.paintsPerSecond;
        }
    }
    if (page.toneHz > 0) {
        const int frames = page.sampleRate * audioPacketMs / 1000;
        std::vector<std::vector<float>> planes(page.channels, std::vector<float>(frames));
        std::vector<const float*> pointers;
        for (const auto& plane : planes) pointers.push_back(plane.data());
        // While the sound is held, no packet goes out and audioSentMs stays put. When the window
        // ends, the loop below sends the whole backlog in one call, each packet stamped with the
        // time it was due.
        const bool held = page.soundHeldAtMs >= 0 && elapsed >= page.soundHeldAtMs &&
                          elapsed < page.soundHeldAtMs + page.soundHeldForMs;
        while (!held && audioSentMs + audioPacketMs <= elapsed) {
            // The sample index comes from the time, so the sine keeps its phase across packets and
            // held gaps: at 48000 Hz, 20 ms is sample 960.
            const int64_t first = audioSentMs * page.sampleRate / 1000;
            for (int f = 0; f < frames; ++f) {
                const double t = static_cast<double>(first + f) / page.sampleRate;
                // Amplitude 0.5, with the same value on every channel.
                const auto value = static_cast<float>(0.5 * std::sin(2 * M_PI * page.toneHz * t));
                for (auto& plane : planes) plane[f] = value;
            }
            onAudioPacket(pointers.data(), frames, startMs + audioSentMs);
            audioSentMs += audioPacketMs;
        }
    }
}

browser::BackendMaker fakeBackendMaker(const FakePage& page, std::shared_ptr<browser::Clock> clock,
                                       std::shared_ptr<FakeRecord> record) {
    // Page, clock and record are copied into the maker; every call builds a new fake that shares
    // the clock and record, and the interrupt check is not used.
    return [=](const browser::InterruptCheck&) -> std::unique_ptr<browser::BrowserBackend> {
        auto backend = std::make_unique<FakeBrowserBackend>(page, clock, record);
        if (!backend->initialize()) return nullptr;
        return backend;
    };
}

// Column x shows bit x * 12 / width: at width 1280, columns 0 to 106 hold bit 0 and column 107
// starts bit 1. One row is built and copied to every row, grey in the three colour bytes and 255
// in the fourth.
std::vector<uint8_t> counterPicture(int width, int height, int counter) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
    for (int x = 0; x < width; ++x) {
        const int bit = x * stripes / width;
        const uint8_t value = (counter >> bit) & 1 ? setStripe : clearStripe;
        std::memset(&row[static_cast<size_t>(x) * 4], value, 3);
        row[static_cast<size_t>(x) * 4 + 3] = 255;
    }
    for (int y = 0; y < height; ++y) std::memcpy(&pixels[row.size() * y], row.data(), row.size());
    return pixels;
}

std::vector<int> readCounters(const std::string& playlist) {
    constexpr int width = 192;
    constexpr int height = 108;
    // Decoded small, at 192 x 108, which still gives 12 stripes of 16 columns each.
    const std::string bytes = greyFrames(playlist, width, height);
    std::vector<int> counters;
    // A trailing partial frame is dropped.
    for (size_t start = 0; start + width * height <= bytes.size(); start += width * height) {
        const auto* frame = reinterpret_cast<const uint8_t*>(bytes.data() + start);
        // The stripes are read where the picture is, also when it was fitted with black around.
        const PictureExtent extent = extentOf(frame, width, height, width / 2, height / 2);
        const int pictureWidth = extent.right - extent.left + 1;
        int values[3] = {0, 0, 0};
        // The three rows are 6 pixels inside the top, the middle, and 6 pixels inside the bottom;
        // a frame whose rows disagree is reported as -1.
        const int rows[3] = {extent.top + 6, (extent.top + extent.bottom) / 2, extent.bottom - 6};
        for (int r = 0; r < 3 && pictureWidth > 0; ++r) {
            for (int bit = 0; bit < stripes; ++bit) {
                // Each stripe is sampled at its centre column: with the picture 192 wide, bit 0 is
                // read at x = 8 and bit 11 at x = 184.
                const int x = extent.left + (2 * bit + 1) * pictureWidth / (2 * stripes);
                if (frame[rows[r] * width + x] > 160) values[r] |= 1 << bit;
            }
        }
        counters.push_back(
            pictureWidth > 0 && values[0] == values[1] && values[1] == values[2] ? values[0] : -1);
    }
    return counters;
}

PictureExtent pictureExtent(const std::string& playlist, int index, int width, int height) {
    // The comma inside eq is escaped so the filter graph does not split there; the select keeps
    // only frame `index`.
    const std::string bytes =
        greyFrames(playlist, width, height, "select=eq(n\\," + std::to_string(index) + ")");
    // No frame at that index gives the default extent, the one of a black frame.
    if (bytes.size() < static_cast<size_t>(width) * height) return {};
    const auto* frame = reinterpret_cast<const uint8_t*>(bytes.data());
    return extentOf(frame, width, height, width / 2, height / 2);
}

double toneFrequency(const std::string& playlist) {
    const ProcessResult decoded = run({"/usr/bin/ffmpeg", "-v", "error", "-i", playlist, "-map",
                                       "0:a", "-ac", "1", "-ar", "44100", "-f", "f32le", "-"});
    const size_t count = decoded.out.size() / sizeof(float);
    std::vector<float> samples(count);
    std::memcpy(samples.data(), decoded.out.data(), count * sizeof(float));
    // The encoder's first frames fade in: count from a tenth of a second on, from the tone's
    // first crossing to its last (a stopped run's sound ends in silence where the page's had not
    // come yet).
    const size_t first = 4410;
    // Fewer than 8820 samples, a fifth of a second, leaves nothing to measure and gives 0.
    if (count < first + 4410) return 0.0;
    // A crossing counts when the tone rises through zero from a trough, not the encoder's faint
    // noise in a silence.
    int crossings = 0;
    size_t firstCrossing = 0;
    size_t lastCrossing = 0;
    bool fromTrough = false;
    for (size_t i = first + 1; i < count; ++i) {
        // A dip below -0.05 arms the next upward crossing, so noise around zero in a silence does
        // not count.
        if (samples[i] < -0.05f) fromTrough = true;
        if (fromTrough && samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            fromTrough = false;
            if (crossings++ == 0) firstCrossing = i;
            lastCrossing = i;
        }
    }
    // Fewer than two crossings span no whole period and give 0.
    if (crossings < 2) return 0.0;
    // Crossings minus one whole periods over the time between the first and last crossing: 101
    // crossings 4410 samples apart give 100 / 0.1 s = 1000 Hz.
    return (crossings - 1) / (static_cast<double>(lastCrossing - firstCrossing) / 44100.0);
}

}  // namespace parvolet::test
