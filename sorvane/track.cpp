/*
 * Turns a capture source into tracks that peers can bind to. CaptureTrack::start puts the device
 * reader behind a broadcaster; each encoded reader takes its own reader from it, learns the live
 * media properties through a second reader, lets the codec selector build an encoder, and stamps
 * each encoded buffer with a timestamp step. newRTPReader packetizes that output, and Bind runs it
 * on one writer task per peer, with an RTCP task for key frame requests. Read and write errors
 * reach onError, which stores the error and calls the ended handler once; Unbind stops a peer's
 * writer and waits for it.
 */
#include "sorvane/track.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include "sorvane/pkg/io/audio/transform.h"
#include "sorvane/pkg/io/video/detect.h"
#include "sorvane/pkg/logging/logging.h"
#include "sorvane/pkg/rtcp/rtcp.h"
#include "sorvane/pkg/uuid/uuid.h"
#include "sorvane/tasks.h"

namespace sorvane {

// One peer binding: how Unbind asks its writer to stop and learns that it has. Outside the
// anonymous namespace, with a name of its own, since BaseTrack::Core holds it.
struct TrackBinding {
    // Guards stopRequested and writerEnded; with cv it lets Unbind wait for writerEnded.
    std::mutex mu;
    std::condition_variable cv;
    bool stopRequested = false;
    bool writerEnded = false;
    // Set by the writer as it ends and polled by the RTCP loop between reads, without the mutex.
    std::atomic<bool> rtcpStop{false};

    // The writer polls this between reads, so a stop takes effect once the current read returns.
    bool stopWanted() {
        std::lock_guard lock(mu);
        return stopRequested;
    }
    // The writer has ended, or none will start: an Unbind waiting for it returns.
    void ended() {
        {
            // The flag is set under the mutex before the notify, so Unbind's predicate wait cannot
            // miss it.
            std::lock_guard lock(mu);
            writerEnded = true;
        }
        cv.notify_all();
    }
};

namespace {

// Packet size limit for every peer bound through Bind.
constexpr std::uint16_t kBindingMTU = 1200;
constexpr std::size_t kRTCPBufferSize = 1500;

const logging::Logger& trackLogger() {
    static const logging::Logger log = logging::NewLogger("sorvane");
    return log;
}

// Learns the properties of one live frame or chunk through `detect`. When a stop can be requested
// the read runs on a task of the layer and the wait for it ends at the request; the task ends
// with its read (at the next frame or chunk, or when the device closes). Otherwise the read runs
// on the caller's thread.
Result<prop::Media> detectUnlessStopped(std::function<Result<prop::Media>()> detect,
                                        const std::stop_token& stop) {
    // A token that can never be stopped (as from NewEncodedReader) keeps the read on this thread.
    if (!stop.stop_possible()) return detect();
    struct Outcome {
        std::mutex mu;
        std::condition_variable_any cv;
        std::optional<Result<prop::Media>> props;
    };
    // Shared with the task, which may outlive this call when the wait ends at a stop; its late
    // result is then stored where nothing reads it.
    auto outcome = std::make_shared<Outcome>();
    SpawnTask("frame properties", [outcome, detect = std::move(detect)](std::stop_token) {
        auto props = detect();
        {
            std::lock_guard lock(outcome->mu);
            outcome->props = std::move(props);
        }
        outcome->cv.notify_all();
    });
    std::unique_lock lock(outcome->mu);
    // The wait returns false when the stop comes before the properties.
    if (!outcome->cv.wait(lock, stop, [&] { return outcome->props.has_value(); })) {
        return BindStopped();
    }
    return std::move(*outcome->props);
}

using SampleFunc = std::function<std::uint32_t()>;

// llround takes halves away from zero: 2.5 ticks count as 3.
std::uint32_t roundSamples(double v) {
    return static_cast<std::uint32_t>(std::llround(v));
}

// Advances by the wall-clock time since the previous unit, and by at least one tick: frames read
// right after each other (a driver catching up, a second peer reading from the ring what the first
// one took) are frames of their own, and a peer takes units with equal timestamps for one frame.
SampleFunc newVideoSampler(std::uint32_t clockRate) {
    // Held by pointer so every copy of the returned function shares the time of the previous unit;
    // the first unit measures from the sampler's creation.
    auto last =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    return [clockRate, last] {
        auto now = std::chrono::steady_clock::now();
        auto elapsed = std::chrono::duration<double>(now - *last).count();
        *last = now;
        // At 90000 Hz, 33 ms gives 2970 ticks; two units read in the same instant give 0, raised
        // to 1.
        return std::max<std::uint32_t>(1, roundSamples(clockRate * elapsed));
    };
}

// Advances by one latency's worth of samples, whatever the clock does.
SampleFunc newAudioSampler(std::uint32_t clockRate, std::chrono::nanoseconds latency) {
    // Computed once: 48000 Hz with 20 ms latency gives 960 samples per unit.
    auto samples = roundSamples(clockRate * std::chrono::duration<double>(latency).count());
    return [samples] { return samples; };
}

class EncodedReader final : public EncodedReadCloser {
  public:
    EncodedReader(codec::ReadCloserPtr encoder, SampleFunc sample)
        : encoder_(std::move(encoder)), sample_(std::move(sample)) {}

    io::ReadResult<EncodedBuffer> Read() override {
        auto r = encoder_->Read();
        // The step is taken after the encoder read returns, so for video it measures the time
        // between successive reads; an error is passed on together with a step.
        auto samples = sample_();
        return {EncodedBuffer{std::move(r.data), samples}, std::move(r.release), r.err};
    }
    Status Close() override { return encoder_->Close(); }
    codec::EncoderControllerPtr Controller() override { return encoder_->Controller(); }

  private:
    codec::ReadCloserPtr encoder_;
    SampleFunc sample_;
};

class RTPReader final : public RTPReadCloser {
  public:
    RTPReader(EncodedReadCloserPtr encoded, std::unique_ptr<rtp::Packetizer> packetizer,
              std::function<void(const Error&)> onError)
        : encoded_(std::move(encoded)),
          packetizer_(std::move(packetizer)),
          onError_(std::move(onError)) {}

    io::ReadResult<std::vector<rtp::Packet>> Read() override {
        auto r = encoded_->Read();
        // A failed read closes the encoder chain and reports to the track before the error goes to
        // the caller, with no packets.
        if (!r.err.ok()) {
            (void)encoded_->Close();
            onError_(r.err.error());
            return {{}, io::noopRelease, r.err};
        }
        auto packets = packetizer_->Packetize(r.data.Data, r.data.Samples);
        r.Release();
        return {std::move(packets), std::move(r.release), {}};
    }
    Status Close() override { return encoded_->Close(); }
    codec::EncoderControllerPtr Controller() override { return encoded_->Controller(); }

  private:
    EncodedReadCloserPtr encoded_;
    std::unique_ptr<rtp::Packetizer> packetizer_;
    std::function<void(const Error&)> onError_;
};

// Presents encoded buffers as one byte stream: current_ and pos_ track the unread rest of the
// latest buffer, and release_ gives it back once it is used up.
class EncodedIOReader final : public EncodedIOReadCloser {
  public:
    explicit EncodedIOReader(EncodedReadCloserPtr encoded) : encoded_(std::move(encoded)) {}

    Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
        // Empty buffers are skipped by reading again. With a 1000-byte buffer and 600-byte reads,
        // the calls return 600, then 400, then start on the next buffer.
        while (pos_ >= current_.size()) {
            // The previous buffer is released before the next read, so at most one is held.
            if (release_) release_();
            release_ = nullptr;
            auto r = encoded_->Read();
            if (!r.err.ok()) {
                (void)encoded_->Close();
                return r.err.error();
            }
            current_ = std::move(r.data.Data);
            pos_ = 0;
            release_ = std::move(r.release);
        }
        auto n = std::min(buffer.size(), current_.size() - pos_);
        std::copy_n(current_.begin() + static_cast<long>(pos_), n, buffer.begin());
        pos_ += n;
        return n;
    }
    Status Close() override { return encoded_->Close(); }
    codec::EncoderControllerPtr Controller() override { return encoded_->Controller(); }

  private:
    EncodedReadCloserPtr encoded_;
    std::vector<std::uint8_t> current_;
    std::size_t pos_ = 0;
    io::ReleaseFunc release_;
};

// Forces a key frame for each picture loss indication or full intra request from the peer. The
// stop checks run only between reads, so a blocked Read holds the loop until it returns; end of
// file ends the loop, while other read or parse failures are logged and skipped.
void rtcpReadLoop(const std::shared_ptr<TrackBinding>& b,
                  const std::shared_ptr<codec::KeyFrameController>& controller,
                  const std::shared_ptr<RTCPReader>& reader, const std::stop_token& stop) {
    std::vector<std::uint8_t> buf(kRTCPBufferSize);
    while (!b->rtcpStop.load() && !stop.stop_requested()) {
        auto n = reader->Read(buf);
        if (!n) {
            if (isEof(n.error())) return;
            trackLogger().Warnf("failed to read rtcp packet: {}", n.error().text());
            continue;
        }
        // The byte count is capped at the buffer size before parsing.
        auto packets = rtcp::Unmarshal(std::span(buf.data(), std::min(*n, buf.size())));
        if (!packets) {
            trackLogger().Warnf("failed to unmarshal rtcp packet: {}", packets.error().text());
            continue;
        }
        for (const auto& p : *packets) {
            if (!p.IsPictureLossIndication() && !p.IsFullIntraRequest()) continue;
            if (auto err = controller->ForceKeyFrame(); !err.ok()) {
                trackLogger().Warnf("failed to force key frame: {}", err.error().text());
                // After one failed request the rest of that batch is skipped; the loop goes on
                // with the next read.
                break;
            }
        }
    }
}

}  // namespace

struct BaseTrack::Core {
    SourcePtr source;
    CodecSelectorPtr selector;

    std::mutex errMu;          // over err and onErrorHandler
    // Set by each onError, so it holds the latest error; Bind checks it to refuse a track that has
    // already ended.
    std::optional<Error> err;  // the error that ended the track
    EndedHandler onErrorHandler;
    // Shared by onError and OnEnded, so the handler runs at most once, for whichever of them first
    // finds both an error and a handler.
    std::once_flag endOnce;

    std::mutex mu;  // over activePeerConnections
    // Keyed by the peer context ID; a Bind with an ID already present replaces its entry.
    std::unordered_map<std::string, std::shared_ptr<TrackBinding>> activePeerConnections;

    // Binds take turns; the wait for one ends at a stop request.
    std::mutex turnMu;
    std::condition_variable_any turnFree;
    bool turnTaken = false;

    bool takeTurn(const std::stop_token& stop) {
        std::unique_lock lock(turnMu);
        // False when the stop comes while another bind holds the turn.
        if (!turnFree.wait(lock, stop, [&] { return !turnTaken; })) return false;
        turnTaken = true;
        return true;
    }
    void giveTurn() {
        {
            std::lock_guard lock(turnMu);
            turnTaken = false;
        }
        // All: a waiter woken after its stop would let the turn pass by the others.
        turnFree.notify_all();
    }

    std::mutex controllerMu;
    // The controller of the most recent successful Bind; each one replaces it.
    codec::EncoderControllerPtr encoderController;

    void removeActivePeerConnection(const std::string& id, const std::shared_ptr<TrackBinding>& b) {
        std::lock_guard lock(mu);
        auto it = activePeerConnections.find(id);
        // Only the binding that is still registered is removed, so a writer ending late leaves a
        // newer binding under the same ID alone.
        if (it != activePeerConnections.end() && it->second == b) activePeerConnections.erase(it);
    }
};

BaseTrack::BaseTrack(SourcePtr source, CodecSelectorPtr selector)
    : core_(std::make_unique<Core>()) {
    core_->source = std::move(source);
    core_->selector = std::move(selector);
}

BaseTrack::~BaseTrack() = default;

const CodecSelectorPtr& BaseTrack::selector() const {
    return core_->selector;
}

std::string BaseTrack::ID() const {
    return core_->source->ID();
}

std::string BaseTrack::StreamID() const {
    // Each call draws a new random identifier rather than returning a stored one; a failing random
    // source throws Fault.
    return uuid::NewString();
}

Status BaseTrack::Close() {
    return core_->source->Close();
}

codec::EncoderControllerPtr BaseTrack::EncoderController() {
    std::lock_guard lock(core_->controllerMu);
    return core_->encoderController;
}

void BaseTrack::onError(const Error& err) {
    EndedHandler handler;
    {
        std::lock_guard lock(core_->errMu);
        core_->err = err;
        handler = core_->onErrorHandler;
    }
    // Called outside the lock. With no handler set, endOnce stays unused, so a later OnEnded still
    // reports the stored error.
    if (handler) std::call_once(core_->endOnce, [&] { handler(err); });
}

void BaseTrack::OnEnded(EndedHandler handler) {
    std::optional<Error> err;
    {
        std::lock_guard lock(core_->errMu);
        core_->onErrorHandler = handler;
        err = core_->err;
    }
    // A track that has already failed reports at once to a handler set afterwards.
    if (err && handler) std::call_once(core_->endOnce, [&] { handler(*err); });
}

Result<EncodedReadCloserPtr> BaseTrack::NewEncodedReader(const std::string& codecName) {
    // With no stop token the property detection runs on the calling thread.
    auto choice = newEncodedReader(codecName, {});
    if (!choice) return choice.error();
    return choice->reader;
}

Result<EncodedIOReadCloserPtr> BaseTrack::NewEncodedIOReader(const std::string& codecName) {
    auto choice = newEncodedReader(codecName, {});
    if (!choice) return choice.error();
    return EncodedIOReadCloserPtr(std::make_shared<EncodedIOReader>(choice->reader));
}

Result<RTPReadCloserPtr> BaseTrack::NewRTPReader(const std::string& codecName, std::uint32_t ssrc,
                                                 std::uint16_t mtu) {
    // A payload type of -1 keeps the codec's own.
    return newRTPReader(codecName, ssrc, mtu, -1, {});
}

Result<RTPReadCloserPtr> BaseTrack::newRTPReader(const std::string& codecName, std::uint32_t ssrc,
                                                 std::uint16_t mtu, int payloadType,
                                                 const std::stop_token& stop) {
    auto choice = newEncodedReader(codecName, stop);
    if (!choice) return choice.error();
    const auto& c = choice->codec;
    auto pt = payloadType >= 0 ? static_cast<std::uint8_t>(payloadType) : c.Parameters.PayloadType;
    auto packetizer = std::make_unique<rtp::Packetizer>(
        mtu, pt, ssrc, c.Payloader, rtp::NewRandomSequencer(), c.Parameters.ClockRate);
    // The reader holds the track only weakly, so once the track is gone its errors are dropped;
    // weak_from_this needs the track owned by a shared_ptr, which the factories below provide.
    std::weak_ptr<BaseTrack> weak = weak_from_this();
    auto onError = [weak](const Error& err) {
        if (auto self = weak.lock()) self->onError(err);
    };
    return RTPReadCloserPtr(
        std::make_shared<RTPReader>(choice->reader, std::move(packetizer), std::move(onError)));
}

const Error& BindStopped() {
    static const Error stopped("bind stopped");
    return stopped;
}

Result<codec::RTPCodecParameters> BaseTrack::Bind(const TrackLocalContext& ctx,
                                                  std::stop_token stop) {
    // Keeps the track alive for the writer task spawned below.
    auto self = shared_from_this();
    if (!core_->takeTurn(stop)) return BindStopped();
    // Gives the turn back on every return, whether the bind fails or succeeds.
    struct Turn {
        Core& core;
        ~Turn() { core.giveTurn(); }
    } turn{*core_};
    // Registered from the start, so that an Unbind meanwhile waits for the outcome.
    auto id = ctx.ID();
    auto binding = std::make_shared<TrackBinding>();
    {
        std::lock_guard lock(core_->mu);
        core_->activePeerConnections[id] = binding;
    }

    std::vector<Error> reasons;
    RTPReadCloserPtr reader;
    codec::RTPCodecParameters chosen;
    // Codecs are tried in the peer's order; the first that builds is used, and each failure is
    // kept under its MIME type for the error returned.
    for (const auto& params : ctx.CodecParameters()) {
        if (stop.stop_requested()) break;
        trackLogger().Debugf("trying to build {} rtp reader", params.MimeType);
        // Packets carry the payload type the peer negotiated: a peer that numbers VP8 or Opus
        // otherwise would drop them all.
        auto r = newRTPReader(params.MimeType, ctx.SSRC(), kBindingMTU, params.PayloadType, stop);
        {
            std::lock_guard errLock(core_->errMu);
            // A track that has already ended fails every codec with its stored error; a reader
            // built meanwhile is closed.
            if (core_->err) {
                if (r) (void)(*r)->Close();
                r = *core_->err;
            }
        }
        if (r) {
            reader = std::move(r).value();
            chosen = params;
            break;
        }
        reasons.push_back(Error::wrap(params.MimeType, r.error()));
    }
    if (!reader) {
        // Removed and marked ended, so an Unbind waiting on this binding returns. The reasons are
        // joined with a blank line between them.
        core_->removeActivePeerConnection(id, binding);
        binding->ended();
        if (stop.stop_requested()) return BindStopped();
        return Error::join(reasons, "\n\n");
    }

    auto writer = ctx.WriteStream();
    // Captures everything it uses, the track included, so it may run on after the caller drops its
    // references.
    SpawnTask("rtp writer", [self, binding, reader, writer, id](std::stop_token stop) {
        for (;;) {
            if (binding->stopWanted() || stop.stop_requested()) break;
            auto r = reader->Read();
            if (!r.err.ok()) break;  // already reported to the track by the reader
            Status failed;
            for (const auto& p : r.data) {
                auto n = writer->WriteRTP(p.header, p.Payload);
                if (!n) {
                    failed = n.error();
                    break;
                }
            }
            if (!failed.ok()) {
                self->onError(failed.error());
                break;
            }
        }
        // Teardown order: the RTCP loop is told to stop, the reader closed, the entry removed, and
        // only then is the binding marked ended, so an Unbind returns after all of it.
        binding->rtcpStop.store(true);
        (void)reader->Close();
        self->core_->removeActivePeerConnection(id, binding);
        binding->ended();
    });

    auto controller = reader->Controller();
    {
        std::lock_guard l(core_->controllerMu);
        core_->encoderController = controller;
    }
    // The RTCP task runs only when the encoder can force key frames.
    if (auto keyFrames = std::dynamic_pointer_cast<codec::KeyFrameController>(controller)) {
        auto rtcpReader = ctx.RTCPReader();
        SpawnTask("rtcp reader", [binding, keyFrames, rtcpReader](std::stop_token stop) {
            rtcpReadLoop(binding, keyFrames, rtcpReader, stop);
        });
    }
    return chosen;
}

Status BaseTrack::Unbind(const TrackLocalContext& ctx) {
    std::shared_ptr<TrackBinding> binding;
    {
        std::lock_guard lock(core_->mu);
        auto it = core_->activePeerConnections.find(ctx.ID());
        // An unknown ID, or one already unbound, succeeds at once.
        if (it == core_->activePeerConnections.end()) return {};
        binding = it->second;
        // Erased before the wait, so the writer's own removal finds no entry of its; the wait
        // lasts until the writer's current read returns or, during a Bind, until the bind has
        // failed or its writer has ended.
        core_->activePeerConnections.erase(it);
    }
    std::unique_lock l(binding->mu);
    binding->stopRequested = true;
    binding->cv.wait(l, [&] { return binding->writerEnded; });
    return {};
}

template <class K>
CaptureTrack<K>::CaptureTrack(Token, SourcePtr source, CodecSelectorPtr selector)
    : BaseTrack(std::move(source), std::move(selector)) {}

template <class K>
void CaptureTrack<K>::start(ReaderPtr deviceReader) {
    // The read function holds the track weakly, so the broadcaster does not keep it alive.
    std::weak_ptr<CaptureTrack> weak = std::static_pointer_cast<CaptureTrack>(shared_from_this());
    using Result = typename K::Broadcaster::Result;
    // Device read errors are reported to the track and still passed on to the readers.
    auto read = [deviceReader, weak]() -> Result {
        auto r = deviceReader->Read();
        if (!r.err.ok()) {
            if (auto self = weak.lock()) self->onError(r.err.error());
        }
        return {std::move(r.data), io::noopRelease, r.err};
    };
    using Item = decltype(std::declval<Result>().data);
    // broadcaster_ is set only here, so every other member that uses it needs start to have run;
    // the factories below call it right after construction.
    broadcaster_ = std::make_unique<typename K::Broadcaster>(
        std::make_shared<io::TypedReaderFunc<Item>>(read));
}

template <class K>
typename CaptureTrack<K>::ReaderPtr CaptureTrack<K>::NewReader(bool copy) {
    return broadcaster_->NewReader(copy);
}

template <class K>
Status CaptureTrack<K>::ReplaceSource(ReaderPtr source) {
    return broadcaster_->ReplaceSource(std::move(source));
}

template <class K>
void CaptureTrack<K>::Transform(const std::vector<TransformFunc>& fns) {
    auto source = broadcaster_->Source();
    for (const auto& fn : fns) {
        // Functions apply in order, so f then g gives g(f(source)); empty entries are skipped and
        // the status of ReplaceSource is ignored.
        if (fn) source = fn(source);
    }
    (void)broadcaster_->ReplaceSource(source);
}

namespace {

// The properties of the next live frame: its size; the rate needs two measurements, so it stays 0.
Result<prop::Media> detectVideoProp(io::video::ReaderPtr frames) {
    prop::Media props;
    auto reader =
        io::video::DetectChanges(std::chrono::nanoseconds(0), 0,
                                 [&](const prop::Media& m) { props = m; })(std::move(frames));
    auto r = reader->Read();
    if (!r.err.ok()) return r.err.error();
    props.FrameRate = 0;
    return props;
}

// The properties of the next live chunk: channel count, sampling rate and its duration as Latency.
Result<prop::Media> detectAudioProp(io::audio::ReaderPtr chunks) {
    prop::Media props;
    auto reader =
        io::audio::DetectChanges([&](const prop::Media& m) { props = m; })(std::move(chunks));
    auto r = reader->Read();
    if (!r.err.ok()) return r.err.error();
    return props;
}

}  // namespace

template <class K>
Result<typename BaseTrack::EncodedReaderChoice> CaptureTrack<K>::newEncodedReader(
    const std::string& codecName, const std::stop_token& stop) {
    // The encoder's reader copies frames as shouldCopyFrames_ says; detection takes a second
    // reader that does not copy.
    auto reader = broadcaster_->NewReader(shouldCopyFrames_.load());
    Result<prop::Media> props = prop::Media{};
    // A placeholder, replaced in both branches before it is checked.
    Result<std::pair<codec::ReadCloserPtr, codec::RTPCodec>> selected = Error("");
    if constexpr (std::is_same_v<K, VideoKind>) {
        // Waits for the next live frame, so a bind can block here until the device delivers one or
        // its stop comes.
        props = detectUnlessStopped(
            [frames = broadcaster_->NewReader(false)] { return detectVideoProp(frames); }, stop);
        if (!props) return props.error();
        selected = selector()->selectVideoCodecByNames(reader, *props, {codecName});
    } else {
        props = detectUnlessStopped(
            [chunks = broadcaster_->NewReader(false)] { return detectAudioProp(chunks); }, stop);
        if (!props) return props.error();
        selected = selector()->selectAudioCodecByNames(reader, *props, {codecName});
    }
    if (!selected) return selected.error();
    auto& [encoder, rtpCodec] = *selected;
    // Video advances by elapsed wall-clock time, audio by the codec's fixed latency.
    auto sample = K::codecType == RTPCodecType::Video
                      ? newVideoSampler(rtpCodec.Parameters.ClockRate)
                      : newAudioSampler(rtpCodec.Parameters.ClockRate, rtpCodec.Latency);
    return EncodedReaderChoice{std::make_shared<EncodedReader>(encoder, std::move(sample)),
                               rtpCodec};
}

// Explicit instantiations for the two kinds, whose member definitions are in this file.
template class CaptureTrack<VideoKind>;
template class CaptureTrack<AudioKind>;

namespace {

template <class Track, class ReaderPtr>
std::shared_ptr<Track> newTrackFromReader(SourcePtr source, ReaderPtr reader,
                                          CodecSelectorPtr selector) {
    // Created through make_shared, since start and the readers rely on shared_from_this and
    // weak_from_this.
    auto t =
        std::make_shared<Track>(typename Track::Token{}, std::move(source), std::move(selector));
    t->start(std::move(reader));
    return t;
}

}  // namespace

std::shared_ptr<VideoTrack> NewVideoTrackFromReader(SourcePtr source, io::video::ReaderPtr reader,
                                                    CodecSelectorPtr selector) {
    return newTrackFromReader<VideoTrack>(std::move(source), std::move(reader),
                                          std::move(selector));
}

std::shared_ptr<AudioTrack> NewAudioTrackFromReader(SourcePtr source, io::audio::ReaderPtr reader,
                                                    CodecSelectorPtr selector) {
    return newTrackFromReader<AudioTrack>(std::move(source), std::move(reader),
                                          std::move(selector));
}

}  // namespace sorvane
