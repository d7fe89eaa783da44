#include "fake_browser.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "test_support.h"

namespace parvolet::test {

namespace {

constexpr int stripes = 12;
constexpr int audioPacketMs = 10;

}  // namespace

FakeBrowserBackend::FakeBrowserBackend(FakePage page, std::shared_ptr<browser::Clock> clock,
                                       std::shared_ptr<FakeRecord> record)
    : page(std::move(page)), clock(std::move(clock)), record(std::move(record)) {}

bool FakeBrowserBackend::loadURL(const std::string& address) {
    url = address;
    startMs = clock->nowMs();
    return true;
}

void FakeBrowserBackend::setViewportSize(int width, int height) {
    record->viewportWidth = width;
    record->viewportHeight = height;
}

void FakeBrowserBackend::invalidateView() {
    ++record->invalidations;
    if (loaded) invalidated = true;
}

void FakeBrowserBackend::paint() {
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
    if (page.loadErrorAtMs >= 0 && elapsed >= page.loadErrorAtMs && !errorSent) {
        errorSent = true;
        onLoadError(url, "net::ERR_NAME_NOT_RESOLVED");
    }
    if (!loaded && elapsed >= page.loadAtMs) {
        loaded = true;
        onPageLoaded();
        nextPaintMs = elapsed;
        audioSentMs = elapsed;
        if (page.toneHz > 0) {
            onAudioStreamStarted(page.channels, page.sampleRate, page.sampleRate / 100);
        }
        paint();
    }
    if (!loaded) return;
    while (reloadsDone < page.reloadsAtMs.size() && elapsed >= page.reloadsAtMs[reloadsDone]) {
        ++reloadsDone;
        onPageLoaded();
    }
    if (page.paint != FakePage::Paint::Static) {
        while (nextPaintMs <= elapsed) {
            ++counter;
            paint();
            nextPaintMs += 1000 / page.paintsPerSecond;
        }
    }
    if (page.paint != FakePage::Paint::Moving && invalidated) {
        invalidated = false;
        if (page.paint == FakePage::Paint::Static) {
            paint();  // a still page paints the same picture again
        } else {
            repaint();
        }
    }
    if (page.toneHz > 0) {
        const int frames = page.sampleRate * audioPacketMs / 1000;
        std::vector<std::vector<float>> planes(page.channels, std::vector<float>(frames));
        std::vector<const float*> pointers;
        for (const auto& plane : planes) pointers.push_back(plane.data());
        while (audioSentMs + audioPacketMs <= elapsed) {
            const int64_t first = audioSentMs * page.sampleRate / 1000;
            for (int f = 0; f < frames; ++f) {
                const double t = static_cast<double>(first + f) / page.sampleRate;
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
    return [=]() -> std::unique_ptr<browser::BrowserBackend> {
        auto backend = std::make_unique<FakeBrowserBackend>(page, clock, record);
        if (!backend->initialize()) return nullptr;
        return backend;
    };
}

std::vector<uint8_t> counterPicture(int width, int height, int counter) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
    for (int x = 0; x < width; ++x) {
        const int bit = x * stripes / width;
        const uint8_t value = (counter >> bit) & 1 ? 235 : 16;
        std::memset(&row[static_cast<size_t>(x) * 4], value, 3);
        row[static_cast<size_t>(x) * 4 + 3] = 255;
    }
    for (int y = 0; y < height; ++y) std::memcpy(&pixels[row.size() * y], row.data(), row.size());
    return pixels;
}

std::vector<int> readCounters(const std::string& playlist) {
    constexpr int width = 192;
    constexpr int height = 108;
    const ProcessResult decoded =
        run({"/usr/bin/ffmpeg", "-v", "error", "-i", playlist, "-map", "0:v", "-vf",
             "scale=192:108", "-pix_fmt", "gray", "-f", "rawvideo", "-"});
    std::vector<int> counters;
    const std::string& bytes = decoded.out;
    for (size_t start = 0; start + width * height <= bytes.size(); start += width * height) {
        int values[3] = {0, 0, 0};
        const int rows[3] = {10, height / 2, height - 10};
        for (int r = 0; r < 3; ++r) {
            for (int bit = 0; bit < stripes; ++bit) {
                const int x = (2 * bit + 1) * width / (2 * stripes);
                const auto pixel = static_cast<uint8_t>(bytes[start + rows[r] * width + x]);
                if (pixel > 128) values[r] |= 1 << bit;
            }
        }
        counters.push_back(values[0] == values[1] && values[1] == values[2] ? values[0] : -1);
    }
    return counters;
}

double toneFrequency(const std::string& playlist) {
    const ProcessResult decoded = run({"/usr/bin/ffmpeg", "-v", "error", "-i", playlist, "-map",
                                       "0:a", "-ac", "1", "-ar", "44100", "-f", "f32le", "-"});
    const size_t count = decoded.out.size() / sizeof(float);
    std::vector<float> samples(count);
    std::memcpy(samples.data(), decoded.out.data(), count * sizeof(float));
    // The encoder's first frames fade in: count from a tenth of a second on.
    const size_t first = 4410;
    if (count < first + 4410) return 0.0;
    int crossings = 0;
    for (size_t i = first + 1; i < count; ++i) {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) ++crossings;
    }
    return crossings / (static_cast<double>(count - first) / 44100.0);
}

}  // namespace parvolet::test
