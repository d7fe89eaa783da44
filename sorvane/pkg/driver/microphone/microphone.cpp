/*
 * Exposes each capture device of the audio layer as an adapter. Initialize creates the shared
 * context once and registers one Microphone per device it can describe. During AudioRecord, the
 * data callback copies every period into a one-slot queue and waits until the reader has taken the
 * previous chunk; ChunkReader pops, decodes with the host byte order and stamps the sampling rate.
 * A Recording ties the device to its queue and is closed by Microphone::Close or by the reader at
 * the end.
 */
#include "sorvane/pkg/driver/microphone/microphone.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/linux/audio/audio.h"
#include "sorvane/pkg/driver/bounded_queue.h"
#include "sorvane/pkg/logging/logging.h"
#include "sorvane/pkg/wave/decoder.h"

namespace sorvane::driver::microphone {

namespace audio = platform::audio;

namespace {

using Chunk = std::vector<std::uint8_t>;
using ChunkQueue = BoundedQueue<Chunk>;

const logging::Logger& logger() {
    static const logging::Logger log("sorvane/driver/microphone");
    return log;
}

// The process's one audio-layer context, never released.
audio::Context* context = nullptr;
std::once_flag contextOnce;
// Little-endian until Initialize replaces it with the host's order; Properties and Read both use
// this value.
wave::ByteOrder hostByteOrder = wave::ByteOrder::LittleEndian;

Error layerError(audio::Result r) {
    return Error(std::string("miniaudio: ") + audio::resultDescription(r));
}

// One running capture; its close runs once, from Close or from the reader at the end.
class Recording {
  public:
    explicit Recording(std::shared_ptr<ChunkQueue> queue) : queue_(std::move(queue)) {}

    audio::Result start(const audio::DeviceConfig& config) {
        device_ = std::make_unique<audio::Device>();
        // On either failure pushes are cancelled before the device is dropped, so any pushWait on
        // this queue stops waiting.
        if (const auto r = device_->init(*context, config); r != audio::Result::Success) {
            queue_->cancelPushes();
            device_.reset();
            return r;
        }
        if (const auto r = device_->start(); r != audio::Result::Success) {
            queue_->cancelPushes();
            device_.reset();  // uninit
            return r;
        }
        return audio::Result::Success;
    }

    // Cancel first, so that a callback waiting for room returns; then stop the device, which
    // waits for the callback; only then close the queue, so nothing is put into a closed one.
    void close() {
        std::call_once(closeOnce_, [this] {
            queue_->cancelPushes();
            if (device_) device_->uninit();
            queue_->close();
        });
    }

    ChunkQueue& queue() { return *queue_; }

  private:
    std::shared_ptr<ChunkQueue> queue_;
    std::unique_ptr<audio::Device> device_;
    std::once_flag closeOnce_;
};

class ChunkReader final : public io::audio::Reader {
  public:
    ChunkReader(std::shared_ptr<Recording> recording, wave::DecoderPtr decoder, int channels,
                std::int64_t rate)
        : recording_(std::move(recording)),
          decoder_(std::move(decoder)),
          channels_(channels),
          rate_(rate) {}

    io::audio::ReadResult Read() override {
        std::optional<Chunk> raw = recording_->queue().pop();
        // Nothing comes back only once the queue is closed and drained; closing here is a no-op
        // after an earlier close, and every later Read finds the same closed, empty queue and
        // returns end-of-stream again.
        if (!raw) {
            recording_->close();
            return {nullptr, io::noopRelease, Eof()};
        }
        auto decoded = decoder_->Decode(hostByteOrder, *raw, channels_);
        if (!decoded) return {nullptr, io::noopRelease, decoded.error()};
        auto chunk = std::move(*decoded);
        // The decoder gets only the bytes and the channel count, so the recording's rate is
        // stamped on the chunk here; a chunk of any other type is a Fault, not an error result.
        if (auto* s = dynamic_cast<wave::Int16Interleaved*>(chunk.get())) {
            s->Size.SamplingRate = rate_;
        } else if (auto* f = dynamic_cast<wave::Float32Interleaved*>(chunk.get())) {
            f->Size.SamplingRate = rate_;
        } else {
            throw Fault("unsupported format");
        }
        return {std::move(chunk), io::noopRelease, {}};
    }

  private:
    std::shared_ptr<Recording> recording_;  // this recording's queue, never a later one's
    wave::DecoderPtr decoder_;
    int channels_;
    std::int64_t rate_;
};

class Microphone final : public Adapter, public AudioRecorder {
  public:
    explicit Microphone(audio::DeviceInfo info) : info_(std::move(info)) {}
    ~Microphone() override { (void)Close(); }

    Status Open() override {
        // At most one chunk waits in the queue; the next period's callback blocks in pushWait
        // until Read takes it.
        chunkChan_ = std::make_shared<ChunkQueue>(1);
        return {};
    }

    Status Close() override {
        if (recording_) recording_->close();
        // Dropping the queue makes the next AudioRecord build a fresh one, while an old reader
        // keeps the closed queue of its own recording.
        chunkChan_.reset();
        return {};
    }

    std::vector<prop::Media> Properties() override {
        logger().Debugf("Querying properties");
        std::vector<prop::Media> out;
        for (const auto& format : info_.nativeDataFormats) {
            prop::Media m;
            // Only signed 16-bit and 32-bit float samples become property sets; SampleSize counts
            // bytes per sample.
            switch (format.format) {
                case audio::Format::S16:
                    m.SampleSize = 2;
                    m.IsFloat = false;
                    break;
                case audio::Format::F32:
                    m.SampleSize = 4;
                    m.IsFloat = true;
                    break;
                default: logger().Warnf("format '{}' not supported", int(format.format)); continue;
            }
            m.ChannelCount = format.channels;
            // Whatever the device's own rate: the audio layer converts.
            m.SampleRate = 48000;
            m.Latency = std::chrono::milliseconds(20);
            m.IsInterleaved = true;
            m.IsBigEndian = hostByteOrder == wave::ByteOrder::BigEndian;
            out.push_back(std::move(m));
        }
        return out;
    }

    Result<io::audio::ReaderPtr> AudioRecord(const prop::Media& p) override {
        auto decoder = wave::NewDecoder(wave::RawFormat(p.SampleSize, p.IsFloat, p.IsInterleaved));
        if (!decoder) return decoder.error();

        auto config = audio::deviceConfigInit(audio::DeviceType::Capture);
        config.sampleRate = std::uint32_t(p.SampleRate);
        config.periodSizeInMilliseconds =
            std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(p.Latency).count());
        config.performanceProfile = audio::PerformanceProfile::LowLatency;
        config.capture.pDeviceID = &info_.id;
        config.capture.channels = std::uint32_t(p.ChannelCount);
        // Only the two pairings that Properties offers are accepted; a 4-byte integer or a 2-byte
        // float sample, for example, is refused here.
        if (p.SampleSize == 4 && p.IsFloat) {
            config.capture.format = audio::Format::F32;
        } else if (p.SampleSize == 2 && !p.IsFloat) {
            config.capture.format = audio::Format::S16;
        } else {
            return Error("the provided audio format is not supported");
        }
        if (!chunkChan_) chunkChan_ = std::make_shared<ChunkQueue>(1);
        auto queue = chunkChan_;
        // Example: with 2-byte samples and two channels frameBytes is 4, so a period of 960 frames
        // (20 ms at 48000 Hz) is copied as a 3840-byte chunk.
        const std::size_t frameBytes =
            audio::bytesPerSample(config.capture.format) * config.capture.channels;
        // On the capture thread: the layer's buffer is valid only during the call, so the chunk
        // is a copy; it waits for the reader to take the previous one, or for the close.
        config.dataCallback = [queue, frameBytes](const void* input, std::uint32_t frames) {
            const auto* bytes = static_cast<const std::uint8_t*>(input);
            // The callback holds its own reference, so the queue outlives Close dropping
            // chunkChan_; once pushes are cancelled or the queue is closed, pushWait returns false
            // and the chunk is discarded.
            queue->pushWait(Chunk(bytes, bytes + std::size_t(frames) * frameBytes));
        };

        auto recording = std::make_shared<Recording>(queue);
        if (const auto r = recording->start(config); r != audio::Result::Success) {
            return layerError(r);
        }
        // Kept only after a successful start, so Close closes the capture that the returned reader
        // reads from.
        recording_ = recording;
        return io::audio::ReaderPtr(std::make_shared<ChunkReader>(
            std::move(recording), std::move(*decoder), int(p.ChannelCount), p.SampleRate));
    }

  private:
    audio::DeviceInfo info_;
    std::shared_ptr<ChunkQueue> chunkChan_;
    std::shared_ptr<Recording> recording_;
};

}  // namespace

std::string labelOf(const std::uint8_t* id, std::size_t size) {
    std::size_t n = size;
    while (n > 1 && id[n - 1] == 0) --n;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[id[i] >> 4];
        out += digits[id[i] & 15];
    }
    return out;
}

void Initialize(Manager& manager, const std::string& server) {
    // When the context cannot be initialised, the Fault leaves the once-flag unset, so a later
    // Initialize tries again; after a success, later calls reuse the context and ignore `server`.
    std::call_once(contextOnce, [&] {
        auto* made = new audio::Context();
        const audio::Result r =
            made->init({[](const std::string& line) { logger().Debugf("{}\n", line); }, server});
        if (r != audio::Result::Success) throw Fault(layerError(r).text());
        context = made;
        hostByteOrder = wave::HostByteOrder();
    });
    if (context == nullptr) throw Fault("the audio layer is not initialised");
    std::vector<audio::DeviceInfo> devices;
    if (const auto r = context->getCaptureDevices(devices); r != audio::Result::Success) {
        throw Fault(layerError(r).text());
    }
    // Each call lists and registers the devices again, each under a new identifier; a device whose
    // details cannot be read is skipped.
    for (const auto& d : devices) {
        audio::DeviceInfo info;
        if (context->getDeviceInfo(audio::DeviceType::Capture, d.id, info) !=
            audio::Result::Success) {
            continue;
        }
        Info registration;
        // These fields are read from info before it is moved into the adapter.
        registration.Label = labelOf(info.id.bytes.data(), info.id.bytes.size());
        registration.DeviceType = "microphone";
        // Subtracted from the fitness distance during selection, so the default device scores 0.1
        // closer than an otherwise equal one.
        registration.Priority = info.isDefault ? 0.1f : 0.0f;
        registration.Name = info.name.data();
        (void)manager.Register(std::make_shared<Microphone>(std::move(info)), registration);
    }
}

}  // namespace sorvane::driver::microphone
