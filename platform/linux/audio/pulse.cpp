// The PulseAudio back end. Each capture device has a connection and a threaded main loop of its
// own, so a data callback that blocks holds up only its own device.
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <csignal>
#include <cstring>
#include <utility>

#include "platform/linux/audio/backend.h"

namespace platform::audio {

namespace {

// Bounds how long connect() waits for the context to become ready, measured on PulseAudio's
// real-time clock.
constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;

// Native-endian formats are used so the bytes handed to the data callback are in the host's order;
// Unknown maps to PA_SAMPLE_INVALID, which openCapture rejects.
pa_sample_format_t sampleFormatOf(Format format) {
    switch (format) {
        case Format::U8: return PA_SAMPLE_U8;
        case Format::S16: return PA_SAMPLE_S16NE;
        case Format::S24: return PA_SAMPLE_S24NE;
        case Format::S32: return PA_SAMPLE_S32NE;
        case Format::F32: return PA_SAMPLE_FLOAT32NE;
        case Format::Unknown: break;
    }
    return PA_SAMPLE_INVALID;
}

// Any other server format becomes Unknown; Device::init then copies Unknown from such a device,
// and openCapture refuses with FormatNotSupported unless the caller named a format.
Format formatOf(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_U8: return Format::U8;
        case PA_SAMPLE_S16NE: return Format::S16;
        case PA_SAMPLE_S24NE: return Format::S24;
        case PA_SAMPLE_S32NE: return Format::S32;
        case PA_SAMPLE_FLOAT32NE: return Format::F32;
        default: return Format::Unknown;
    }
}

// One connection to the server with its own main-loop thread.
class Connection {
  public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The context is disconnected under the loop's lock because the loop thread uses it; the loop
    // is stopped and freed only afterwards.
    ~Connection() {
        if (loop_ == nullptr) return;
        if (context_ != nullptr) {
            pa_threaded_mainloop_lock(loop_);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            pa_threaded_mainloop_unlock(loop_);
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    // The state callback is installed before the loop thread starts, and everything after
    // startLoop holds the loop's lock, so no callback can run between the connect request and the
    // wait. On an early failure the partly built objects stay in the members for the destructor to
    // free.
    Result connect(const std::string& server, const char* clientName) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return Result::FailedToInitBackend;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName);
        if (context_ == nullptr) return Result::FailedToInitBackend;
        pa_context_set_state_callback(context_, &Connection::signal, this);
        if (!startLoop()) return Result::FailedToInitBackend;
        Lock lock(loop_);
        // An empty server string passes null, letting the library pick its usual server;
        // PA_CONTEXT_NOAUTOSPAWN keeps a missing server a failure instead of starting one.
        if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return Result::FailedToInitBackend;
        }
        // A server that accepts the socket but never answers must not hold start-up forever.
        bool timedOut = false;
        // The pair lives on this stack frame; the timer is freed before the function returns.
        std::pair<Connection*, bool*> timer{this, &timedOut};
        pa_time_event* deadline = pa_context_rttime_new(
            context_, pa_rtclock_now() + kConnectTimeout,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
                auto* t = static_cast<std::pair<Connection*, bool*>*>(userdata);
                *t->second = true;
                pa_threaded_mainloop_signal(t->first->loop_, 0);
            },
            &timer);
        Result result = Result::Success;
        // pa_threaded_mainloop_wait releases the lock while sleeping and retakes it when woken by
        // the state callback or the deadline, after which the state and timedOut are read again.
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state) || timedOut) {
                result = Result::FailedToInitBackend;
                break;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        // Freed whether the loop ended ready, failed or timed out, so the timer cannot fire after
        // this frame is gone.
        if (deadline != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(deadline);
        return result;
    }

    // Runs `op` (started under the lock) to its end.
    void wait(pa_operation* op) {
        // Must be called with the loop's lock held. A null operation returns at once and leaves
        // the caller's result at its initial value; in start(), for example, ok stays 0 and
        // FailedToStartBackendDevice is returned.
        if (op == nullptr) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
    }

    class Lock {
      public:
        explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) {
            pa_threaded_mainloop_lock(loop_);
        }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    // The context's state callback only wakes whoever waits in connect(), which re-reads the state
    // itself.
    static void signal(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

  private:
    // The loop's thread takes every signal blocked, so that the program's own signal handling
    // (a thread that waits for them) is never bypassed, whenever this connection is made.
    bool startLoop() {
        sigset_t all, before;
        sigfillset(&all);
        // The full mask is set only around the start call, so the new thread inherits it while the
        // calling thread's own mask is restored right after.
        pthread_sigmask(SIG_SETMASK, &all, &before);
        const bool started = pa_threaded_mainloop_start(loop_) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return started;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

class PulseCapture final : public CaptureStream {
  public:
    // Example: S16 stereo at 48000 Hz with a 10 ms period gives frameBytes_ 4 and periodFrames_
    // 480, so each callback receives 1920 bytes.
    PulseCapture(std::unique_ptr<Connection> connection, const DeviceConfig& config)
        : connection_(std::move(connection)),
          callback_(config.dataCallback),
          frameBytes_(bytesPerSample(config.capture.format) * config.capture.channels),
          periodFrames_(config.sampleRate * config.periodSizeInMilliseconds / 1000) {}

    // Clearing the read callback means no delivery starts once the lock is released; the
    // connection is dropped only after the stream, which was created on its context.
    ~PulseCapture() override {
        if (stream_ != nullptr) {
            // Waits for a data callback in progress: it runs with the loop's lock held.
            Connection::Lock lock(connection_->loop());
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        connection_.reset();
    }

    Result open(const char* source, const pa_sample_spec& streamFormat) {
        // Refuses a zero frame size (Unknown format) or a period that rounds down to no frames,
        // such as 99 Hz with a 10 ms period (99 * 10 / 1000 = 0).
        if (periodFrames_ == 0 || frameBytes_ == 0) return Result::InvalidArgs;
        Connection::Lock lock(connection_->loop());
        stream_ = pa_stream_new(connection_->context(), "capture", &streamFormat, nullptr);
        if (stream_ == nullptr) return Result::FormatNotSupported;
        pa_stream_set_state_callback(stream_, &PulseCapture::signal, connection_.get());
        pa_stream_set_read_callback(stream_, &PulseCapture::readable, this);
        pa_buffer_attr attr;
        // PulseAudio takes the all-ones value as its default for each field; only fragsize is set,
        // to one period, and PA_STREAM_ADJUST_LATENCY lets the server tune its latency to it.
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = std::uint32_t(-1);
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(-1);
        attr.fragsize = periodFrames_ * frameBytes_;
        // PA_STREAM_START_CORKED keeps the stream paused, so no data flows until start() uncorks
        // it.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(stream_, source, &attr, flags) < 0) {
            return Result::FailedToOpenBackendDevice;
        }
        // Waits, lock released while asleep, until the stream's state callback reports it ready or
        // failed.
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) return Result::Success;
            if (!PA_STREAM_IS_GOOD(state)) return Result::FailedToOpenBackendDevice;
            pa_threaded_mainloop_wait(connection_->loop());
        }
    }

    Result start() override {
        Connection::Lock lock(connection_->loop());
        int ok = 0;
        std::pair<Connection*, int*> done{connection_.get(), &ok};
        // Uncorks under the lock and waits for the server's reply; the reply callback stores its
        // success flag through the pair.
        connection_->wait(pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* userdata) {
                auto* d = static_cast<std::pair<Connection*, int*>*>(userdata);
                *d->second = success;
                pa_threaded_mainloop_signal(d->first->loop(), 0);
            },
            &done));
        if (!ok) return Result::FailedToStartBackendDevice;
        // Periods that came while this thread waited for the answer go out with the next read.
        // A callback may wait for whoever called start() (the audio input driver's waits for its
        // reader), and it runs with the loop's lock held: had it run before this thread got the
        // lock back, neither could go on.
        delivering_ = true;
        return Result::Success;
    }

  private:
    static void signal(pa_stream*, void* connection) {
        pa_threaded_mainloop_signal(static_cast<Connection*>(connection)->loop(), 0);
    }

    // On the loop's thread: gathers the server's fragments into whole periods.
    static void readable(pa_stream* stream, std::size_t, void* self) {
        auto* capture = static_cast<PulseCapture*>(self);
        const void* data = nullptr;
        std::size_t size = 0;
        // Drains every fragment available now; a failed or empty peek ends the pass, and what
        // remains waits for the next read callback.
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            if (bytes != nullptr) {
                capture->pending_.insert(capture->pending_.end(), bytes, bytes + size);
            } else {
                // A null pointer with a non-zero size marks a hole, filled with zeros so the byte
                // count stays in step with the stream.
                capture->pending_.insert(capture->pending_.end(), size, 0);  // a hole: silence
            }
            pa_stream_drop(stream);
            // Before start() has its answer the bytes only accumulate; the first read afterwards
            // delivers them together with the new ones.
            if (capture->delivering_) capture->deliverPeriods();
        }
    }

    // Hands out each whole period straight from the buffer, then erases only the consumed prefix,
    // so a partial period waits for more data. Example: with 1920-byte periods, 4500 pending bytes
    // give two callbacks and leave 660 bytes.
    void deliverPeriods() {
        const std::size_t periodBytes = std::size_t(periodFrames_) * frameBytes_;
        std::size_t offset = 0;
        while (pending_.size() - offset >= periodBytes) {
            callback_(pending_.data() + offset, periodFrames_);
            offset += periodBytes;
        }
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(offset));
    }

    std::unique_ptr<Connection> connection_;
    pa_stream* stream_ = nullptr;
    DataCallback callback_;
    std::uint32_t frameBytes_;
    std::uint32_t periodFrames_;
    std::vector<std::uint8_t> pending_;
    bool delivering_ = false;  // under the loop's lock: set once start() has its answer
};

class PulseBackend final : public Backend {
  public:
    PulseBackend(std::unique_ptr<Connection> connection, std::string server)
        : connection_(std::move(connection)), server_(std::move(server)) {}

    const char* name() const override { return "PulseAudio"; }

    // Two requests run in turn under the lock, the server's default source name and then every
    // source, and the default is marked afterwards by comparing names.
    Result captureDevices(std::vector<DeviceInfo>& out) override {
        Connection::Lock lock(connection_->loop());
        if (pa_context_get_state(connection_->context()) != PA_CONTEXT_READY) {
            return Result::FailedToInitBackend;
        }
        Listing listing{connection_.get(), {}, {}};
        connection_->wait(pa_context_get_server_info(
            connection_->context(),
            [](pa_context*, const pa_server_info* info, void* userdata) {
                auto* l = static_cast<Listing*>(userdata);
                if (info != nullptr && info->default_source_name != nullptr) {
                    l->defaultSource = info->default_source_name;
                }
                pa_threaded_mainloop_signal(l->connection->loop(), 0);
            },
            &listing));
        connection_->wait(pa_context_get_source_info_list(
            connection_->context(),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* l = static_cast<Listing*>(userdata);
                // The list callback runs once more with eol set to end the list; only then is the
                // waiting thread woken.
                if (eol != 0 || info == nullptr) {
                    pa_threaded_mainloop_signal(l->connection->loop(), 0);
                    return;
                }
                DeviceInfo device;
                // The source name becomes the id, so openCapture passes id->text() back as the
                // source name.
                device.id = DeviceId::fromText(info->name);
                const char* label = info->description ? info->description : info->name;
                // Copies at most 255 characters into a zero-filled array, so the label stays
                // terminated.
                std::strncpy(device.name.data(), label, device.name.size() - 1);
                // The source's current sample spec is its only native format, the one Device::init
                // falls back to.
                device.nativeDataFormats.push_back({formatOf(info->sample_spec.format),
                                                    info->sample_spec.channels,
                                                    info->sample_spec.rate, 0});
                l->devices.push_back(std::move(device));
            },
            &listing));
        for (auto& d : listing.devices) {
            d.isDefault = d.id.text() == listing.defaultSource;
            out.push_back(std::move(d));
        }
        return Result::Success;
    }

    // The spec is checked before any connection is made; the channel count is narrowed to a byte
    // before pa_sample_spec_valid checks it.
    Result openCapture(const DeviceId* id, const DeviceConfig& config,
                       std::unique_ptr<CaptureStream>& out) override {
        pa_sample_spec streamFormat;
        streamFormat.format = sampleFormatOf(config.capture.format);
        streamFormat.rate = config.sampleRate;
        streamFormat.channels = std::uint8_t(config.capture.channels);
        if (streamFormat.format == PA_SAMPLE_INVALID || !pa_sample_spec_valid(&streamFormat)) {
            return Result::FormatNotSupported;
        }
        auto connection = std::make_unique<Connection>();
        if (connection->connect(server_, "trevanik capture") != Result::Success) {
            return Result::FailedToOpenBackendDevice;
        }
        // If open fails, capture is destroyed on return, which disconnects any stream it created
        // and closes its connection.
        auto capture = std::make_unique<PulseCapture>(std::move(connection), config);
        const std::string source = id ? id->text() : std::string();
        // source outlives the call; null asks the server for its default source.
        const Result r = capture->open(id ? source.c_str() : nullptr, streamFormat);
        if (r != Result::Success) return r;
        out = std::move(capture);
        return Result::Success;
    }

  private:
    // Gathers the callbacks' results on the caller's stack; connection lets the callbacks signal
    // the loop.
    struct Listing {
        Connection* connection;
        std::string defaultSource;
        std::vector<DeviceInfo> devices;
    };

    // The back end's own connection, used only for listing devices; each capture opens a separate
    // one.
    std::unique_ptr<Connection> connection_;
    std::string server_;
};

}  // namespace

std::unique_ptr<Backend> makePulseBackend(const std::string& server, const LogCallback& log,
                                          Result& result) {
    auto connection = std::make_unique<Connection>();
    // On failure the result is the reason Context::init logs before falling back to the null back
    // end.
    result = connection->connect(server, "trevanik");
    if (result != Result::Success) return nullptr;
    if (log) log("connected to the PulseAudio server");
    return std::make_unique<PulseBackend>(std::move(connection), server);
}

}  // namespace platform::audio
