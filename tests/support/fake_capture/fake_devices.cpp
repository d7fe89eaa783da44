/*
 * Provides fake camera and microphone drivers whose frames and chunks carry a sequence number that
 * FrameNumber and ChunkNumber read back. Each VideoRecord or AudioRecord call builds a new
 * Recording, a mutex-guarded queue with an optional period clock, makes it the device's current
 * one, and hands out a reader closure holding it. Push, stall changes and Close reach a recording
 * only through that current pointer, under the device mutex. Closing or destroying the device
 * takes the recording out and closes it, so its reader gets end-of-stream, while a later record
 * starts numbering from zero. One stalled flag per device is shared by every recording it makes.
 */
#include "tests/support/fake_capture/fake_devices.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <set>
#include <thread>

namespace fake_capture {

using namespace sorvane;

// Reads the number big-endian from Y[0..3]: frame 258 was written as bytes 0, 0, 1, 2.
std::uint32_t FrameNumber(const image::Image& img) {
    auto& y = dynamic_cast<const image::YCbCr&>(img).Y;
    return std::uint32_t(y[0]) << 24 | std::uint32_t(y[1]) << 16 | std::uint32_t(y[2]) << 8 | y[3];
}

image::ImagePtr MakeFrame(int width, int height, std::uint32_t number) {
    auto img =
        image::NewYCbCr(image::Rect(0, 0, width, height), image::YCbCrSubsampleRatio::Ratio420);
    // A ramp shifted by the number makes frames differ beyond their first bytes; the first four
    // bytes are then overwritten with the number.
    for (std::size_t i = 0; i < img->Y.size(); ++i)
        img->Y[i] = static_cast<std::uint8_t>(i + number);
    for (int k = 0; k < 4 && static_cast<std::size_t>(k) < img->Y.size(); ++k) {
        img->Y[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(number >> (24 - 8 * k));
    }
    return img;
}

std::int16_t ChunkNumber(const wave::Audio& chunk) {
    return std::get<wave::Int16Sample>(chunk.At(0, 0)).v;
}

wave::AudioPtr MakeChunk(int frames, int channels, int rate, std::int16_t number) {
    auto c = wave::NewInt16Interleaved({frames, channels, rate});
    for (std::size_t i = 0; i < c->Data.size(); ++i)
        c->Data[i] = static_cast<std::int16_t>(number + static_cast<int>(i));
    // The first sample is set to the number itself, so ChunkNumber returns it whatever the ramp
    // wrote there.
    if (!c->Data.empty()) c->Data[0] = number;
    return c;
}

// One recording: a queue that the test or the period fills and the reader drains. Closing it
// answers every later read with end-of-stream.
template <class Item>
class Recording {
  public:
    using Make = std::function<Item(std::uint32_t)>;
    Recording(Make make, std::chrono::nanoseconds period,
              std::shared_ptr<std::atomic<bool>> stalled)
        : make_(std::move(make)),
          period_(period),
          stalled_(std::move(stalled)),
          due_(std::chrono::steady_clock::now() + period) {}

    io::ReadResult<Item> Read() {
        std::unique_lock lock(mu_);
        for (;;) {
            // Closing wins over queued items: anything left in the queue is never returned, and
            // every read from now on gets Eof.
            if (closed_) return {Item(), io::noopRelease, Eof()};
            bool stalled = stalled_->load();
            // Pushed items go before timed ones, and a stall holds back both.
            if (!queue_.empty() && !stalled) {
                auto item = std::move(queue_.front());
                queue_.pop_front();
                return {std::move(item), io::noopRelease, {}};
            }
            if (period_.count() > 0 && !stalled) {
                auto now = std::chrono::steady_clock::now();
                if (now >= due_) {
                    // The new due time never lies in the past, so missed periods give no burst.
                    // For example, with a 10 ms period and due at 100, a read at 135 moves due to
                    // 135, the next read returns at once and moves it to 145.
                    due_ = std::max(due_ + period_, now);
                    return {make_(next_++), io::noopRelease, {}};
                }
                // Woken early by Push, Close or Wake; the loop then rechecks everything under the
                // lock.
                cv_.wait_until(lock, due_);
            } else {
                // With no period, or while stalled, only Push, Close or Wake can end this wait.
                cv_.wait(lock);
            }
        }
    }

    void Push(int count) {
        {
            std::lock_guard lock(mu_);
            for (int i = 0; i < count; ++i) queue_.push_back(make_(next_++));
        }
        cv_.notify_all();
    }

    void Close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    void Wake() {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
    }

  private:
    Make make_;
    std::chrono::nanoseconds period_;
    std::shared_ptr<std::atomic<bool>> stalled_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool closed_ = false;
    // Shared by pushed and timed items, so numbers stay consecutive across both.
    std::uint32_t next_ = 0;
    std::chrono::steady_clock::time_point due_;
};

Status FakeDeviceBase::Open() {
    // A failed open is not counted in opens.
    if (failOpen) return Error("failed to open device: fake failure");
    ++opens;
    return {};
}

Status FakeDeviceBase::Close() {
    // The recording stays open during the delay, so its reader keeps receiving until the delay is
    // over.
    if (closeDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(closeDelayMs.load()));
    ++closes;
    closeRecording();
    return {};
}

bool FakeDeviceBase::recordFails() {
    if (failRecord) return true;
    int n = failRecords.load();
    // Takes one from failRecords only while it is positive; compare_exchange_weak reloads n when
    // another thread changed it. With 2 left, this record and the next fail and the third
    // succeeds.
    while (n > 0 && !failRecords.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

void FakeDeviceBase::SetStalled(bool stalled) {
    stalled_->store(stalled);
    // Without this wake, a reader left waiting with no timeout would never see a resume.
    stallChanged();
}

template <class Item>
FakeDevice<Item>::~FakeDevice() {
    // The reader closure keeps the Recording alive, so closing it here is what makes that reader
    // return end-of-stream.
    closeRecording();
}

template <class Item>
bool FakeDevice<Item>::Push(int count) {
    std::lock_guard lock(mu_);
    // No recording yet, or the last one was closed.
    if (!current_) return false;
    current_->Push(count);
    return true;
}

template <class Item>
std::shared_ptr<Recording<Item>> FakeDevice<Item>::startRecording(
    std::function<Item(std::uint32_t)> make, std::chrono::nanoseconds period) {
    ++records;
    auto rec = std::make_shared<Recording<Item>>(std::move(make), period, stalled_);
    std::lock_guard lock(mu_);
    // The previous recording is not closed: it falls out of reach of Push and Close but still
    // shares the stall flag.
    current_ = rec;
    return rec;
}

template <class Item>
void FakeDevice<Item>::closeRecording() {
    std::shared_ptr<Recording<Item>> rec;
    {
        std::lock_guard lock(mu_);
        rec = std::move(current_);
    }
    if (rec) rec->Close();
}

template <class Item>
void FakeDevice<Item>::stallChanged() {
    std::lock_guard lock(mu_);
    if (current_) current_->Wake();
}

// The member templates are defined only in this file, so both item kinds the devices use are
// instantiated here.
template class FakeDevice<image::ImagePtr>;
template class FakeDevice<wave::AudioPtr>;

FakeCamera::FakeCamera(CameraOptions options) : options_(std::move(options)) {
    if (options_.properties.empty()) {
        prop::Media m;
        m.Width = 640;
        m.Height = 480;
        m.FrameFormat = frame::FormatI420;
        options_.properties.push_back(m);
    }
}

std::vector<prop::Media> FakeCamera::Properties() {
    return options_.properties;
}

Result<io::video::ReaderPtr> FakeCamera::VideoRecord(const prop::Media& p) {
    if (recordFails()) {
        return Error("failed to open device: fake record failure");
    }
    // The frame size comes from the requested properties, not from the options.
    int w = static_cast<int>(p.Width), h = static_cast<int>(p.Height);
    auto rec =
        startRecording([w, h](std::uint32_t n) { return MakeFrame(w, h, n); }, options_.period);
    {
        std::lock_guard lock(mu_);
        // Held under the same mutex as the current recording, and set only after a record
        // succeeds.
        lastProps_ = p;
    }
    return io::video::MakeReader([rec] { return rec->Read(); });
}

prop::Media FakeCamera::LastRecordProps() const {
    std::lock_guard lock(mu_);
    return lastProps_;
}

FakeMicrophone::FakeMicrophone(MicrophoneOptions options) : options_(std::move(options)) {
    if (options_.properties.empty()) {
        prop::Media m;
        m.ChannelCount = 2;
        m.SampleRate = 48000;
        m.SampleSize = 2;
        m.Latency = std::chrono::milliseconds(20);
        m.IsInterleaved = true;
        options_.properties.push_back(m);
    }
}

std::vector<prop::Media> FakeMicrophone::Properties() {
    return options_.properties;
}

Result<io::audio::ReaderPtr> FakeMicrophone::AudioRecord(const prop::Media& p) {
    if (recordFails()) {
        return Error("miniaudio: fake record failure");
    }
    // Chunk length comes from the options; channels and rate come from the requested properties.
    int frames = options_.chunkFrames, channels = static_cast<int>(p.ChannelCount),
        rate = static_cast<int>(p.SampleRate);
    auto rec = startRecording(
        [=](std::uint32_t n) {
            return MakeChunk(frames, channels, rate, static_cast<std::int16_t>(n));
        },
        options_.period);
    return io::audio::MakeReader([rec] { return rec->Read(); });
}

driver::DriverPtr RegisterDevice(driver::Manager& manager, std::shared_ptr<driver::Adapter> device,
                                 driver::Info info) {
    std::set<std::string> before;
    // Identifies the new driver as the one whose identifier was absent before registering.
    // Register's own result is discarded, so a registration that adds no driver returns null.
    for (const auto& d : manager.Query(driver::FilterAll())) before.insert(d->ID());
    (void)manager.Register(std::move(device), std::move(info));
    for (const auto& d : manager.Query(driver::FilterAll())) {
        if (before.count(d->ID()) == 0) return d;
    }
    return nullptr;
}

}  // namespace fake_capture
