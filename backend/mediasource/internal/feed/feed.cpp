/*
 * Finds the configured video and/or audio capture devices, opens a media stream for them with
 * retries, and watches the resulting tracks until release. Acquire stores a child context and runs
 * acquire. StartMonitoring then spawns one monitor task per track, which polls the track through
 * short-lived reader tasks, and one failure handler, which drains a queue of at most two reasons
 * and calls the callback once every configured track has failed. Feed fields are guarded by mu_.
 * The monitor count, handler flag, reason queue and condition variable live in a Shared object
 * held by shared pointer, which the health-check tasks and the handler's exit guard also hold.
 * Release cancels the context, closes the tracks, waits up to its time-out for the tasks to leave,
 * and then clears the feed's state.
 */
#include "backend/mediasource/internal/feed/feed.h"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <stdexcept>

#include "base/go_json.h"
#include "base/gotime.h"
#include "base/task_group.h"

namespace trevanik::mediasource::feed {

namespace {

using Clock = std::chrono::steady_clock;
using sorvane::MediaDeviceType;

// Once two reasons are waiting, offerFailure drops any more until the handler takes one.
constexpr std::size_t kFailureQueueSize = 2;

const char* kindName(bool video) {
    return video ? "video" : "audio";
}

// The thread's own stack for a fault that carries none.
std::string stackOf(const std::exception& e) {
    // A sorvane::Fault supplies its own stack, and any other exception gets the current thread's
    // trace.
    if (auto f = dynamic_cast<const sorvane::Fault*>(&e)) return f->stack();
    return sorvane::Fault::StackTrace();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a character that is not a hex digit, which makes decodeDeviceLabel keep the label
    // unchanged.
    return -1;
}

}  // namespace

// What the feed's threads wait on besides the feed's own fields.
struct Feed::Shared {
    std::mutex mu;
    std::condition_variable cv;
    int monitors = 0;                  // running track monitors
    bool handlerRunning = false;       // the failure handler
    std::deque<std::string> failures;  // reasons for the failure handler, at most two
    // A health check whose reader is still waiting for its frame or chunk; at most one per track.
    std::atomic<bool> videoCheckRunning{false};
    std::atomic<bool> audioCheckRunning{false};
};

// A label is decoded as hex pairs only if every pair gives a printable ASCII byte (32 to 126). For
// example, "4142" becomes "AB", while an odd length, a non-hex character or a pair such as "0A"
// returns the label as it is.
std::string decodeDeviceLabel(const std::string& label) {
    if (label.empty()) return "Unknown Device";
    if (label.size() % 2 != 0) return label;
    std::string out;
    for (std::size_t i = 0; i < label.size(); i += 2) {
        int hi = hexValue(label[i]), lo = hexValue(label[i + 1]);
        if (hi < 0 || lo < 0) return label;
        int byte = hi * 16 + lo;
        if (byte < 32 || byte > 126) return label;
        out += static_cast<char>(byte);
    }
    return out;
}

// The first device of the right kind in enumeration order wins. It may match by DeviceID, by raw
// label or by decoded label, and an empty identifier never matches.
std::optional<sorvane::MediaDeviceInfo> findDevice(
    const std::string& identifier, MediaDeviceType kind,
    const std::vector<sorvane::MediaDeviceInfo>& devices) {
    if (identifier.empty()) return std::nullopt;
    for (const auto& d : devices) {
        if (d.Kind != kind) continue;
        if (identifier == d.DeviceID || identifier == d.Label ||
            identifier == decodeDeviceLabel(d.Label)) {
            return d;
        }
    }
    return std::nullopt;
}

std::shared_ptr<Feed> Feed::New(const config::MediaSourceConfig& cfg,
                                sorvane::CodecSelectorPtr codecSelector, logger::LoggerPtr log,
                                Options options) {
    // Every task the feed starts goes through options.tasks, so the feed cannot work without it.
    if (options.tasks == nullptr) throw std::invalid_argument("a feed needs a task group");
    // The feed is owned by a shared_ptr from the start, which StartMonitoring's shared_from_this
    // and monitorTrack's weak_from_this rely on.
    return std::shared_ptr<Feed>(new Feed(cfg, std::move(codecSelector), std::move(log), options));
}

Feed::Feed(const config::MediaSourceConfig& cfg, sorvane::CodecSelectorPtr codecSelector,
           logger::LoggerPtr log, Options options)
    : cfg_(cfg),
      codecSelector_(std::move(codecSelector)),
      logger_(std::move(log)),
      options_(options),
      shared_(std::make_shared<Shared>()) {
    // Without an explicit device manager, the driver's global manager is used.
    if (options_.devices == nullptr) options_.devices = &sorvane::driver::GetManager();
}

Feed::~Feed() = default;

bool Feed::spawn(std::string name, std::function<void(std::stop_token)> fn) {
    return options_.tasks->spawn(std::move(name), std::move(fn));
}

Status Feed::Acquire(const ContextPtr& parent) {
    auto ctx = parent->child();
    {
        std::unique_lock lock(mu_);
        // The context is published before acquiring, so a Release during the retry pauses can
        // cancel it and cut them short.
        ctx_ = ctx;
    }
    Status result;
    // An exception from acquire is logged with its stack and turned into an error status, so the
    // same cleanup as any failure follows.
    try {
        result = acquire(ctx);
    } catch (const std::exception& e) {
        logger_->Error("Panic in Acquire", "panic", std::string(e.what()), "stack", stackOf(e));
        result = Error(fmt::format("panic in Acquire: {}", e.what()));
    }
    if (!result.ok()) {
        // A failed acquisition keeps nothing: its context is ended and forgotten.
        ctx->cancel();
        std::unique_lock lock(mu_);
        ctx_.reset();
    }
    return result;
}

Status Feed::acquire(const ContextPtr& ctx) {
    logger_->Debug("Starting device acquisition");
    auto devices = sorvane::EnumerateDevices(*options_.devices);
    logger_->Debug("Enumerated devices", "count", devices.size());

    std::vector<std::string> problems;
    auto video = findDevice(cfg_.VideoDeviceIdentifier, MediaDeviceType::VideoInput, devices);
    auto audio = findDevice(cfg_.AudioDeviceIdentifier, MediaDeviceType::AudioInput, devices);
    // All configured-but-missing devices are collected first, so one error names both when both
    // are absent, joined by "; ".
    for (auto [id, found, kind] : {std::tuple{&cfg_.VideoDeviceIdentifier, &video, "video"},
                                   std::tuple{&cfg_.AudioDeviceIdentifier, &audio, "audio"}}) {
        if (id->empty()) continue;
        if (*found) {
            logger_->Debug(std::string("Found ") + kind + " device", "identifier", *id, "label",
                           decodeDeviceLabel((*found)->Label));
        } else {
            problems.push_back(fmt::format("{} device {} not found", kind, goQuote(*id)));
        }
    }
    if (!problems.empty()) {
        return Error(fmt::format("device discovery failed: {}", fmt::join(problems, "; ")));
    }
    // This check comes after the not-found check, so it fires only when neither identifier is set.
    if (cfg_.VideoDeviceIdentifier.empty() && cfg_.AudioDeviceIdentifier.empty()) {
        return Error("no devices configured");
    }

    sorvane::MediaOption videoOption, audioOption;
    // Only a found device gets a constraint option, and its device ID, size or channel and rate
    // settings come from the configuration.
    if (video) {
        videoOption = [id = video->DeviceID, w = cfg_.VideoWidth,
                       h = cfg_.VideoHeight](sorvane::MediaTrackConstraints& c) {
            c.DeviceID = sorvane::prop::String(id);
            c.Width = sorvane::prop::Int(w);
            c.Height = sorvane::prop::Int(h);
        };
    }
    if (audio) {
        audioOption = [id = audio->DeviceID, ch = cfg_.AudioChannels,
                       rate = cfg_.AudioSampleRate](sorvane::MediaTrackConstraints& c) {
            c.DeviceID = sorvane::prop::String(id);
            c.ChannelCount = sorvane::prop::Int(ch);
            c.SampleRate = sorvane::prop::Int(rate);
        };
    }

    sorvane::MediaStreamPtr stream;
    auto opened = openStream(ctx, videoOption, audioOption, stream);
    if (!opened.ok()) return opened;

    logger_->Debug("Stream is valid, extracting tracks");
    auto videoTracks = stream->GetVideoTracks();
    auto audioTracks = stream->GetAudioTracks();
    logger_->Debug("Extracted tracks from stream", "videoTracksCount", videoTracks.size(),
                   "audioTracksCount", audioTracks.size());
    sorvane::TrackPtr videoTrack, audioTrack;
    // Only the first track of each list is used. A track that is not the expected subclass counts
    // as missing.
    if (!videoTracks.empty()) {
        if (std::dynamic_pointer_cast<sorvane::VideoTrack>(videoTracks[0]))
            videoTrack = videoTracks[0];
        logger_->Debug("Video track cast result", "success", videoTrack != nullptr);
    }
    if (!audioTracks.empty()) {
        if (std::dynamic_pointer_cast<sorvane::AudioTrack>(audioTracks[0]))
            audioTrack = audioTracks[0];
        logger_->Debug("Audio track cast result", "success", audioTrack != nullptr);
    }
    // A configured device without a usable track fails the whole acquisition, and the stream is
    // closed before returning.
    if (video && !videoTrack) {
        logger_->Error("Video track validation failed", "videoDevConfigured", true, "vTrackNil",
                       true);
        closeStreamSafely(stream);
        return Error("video track not acquired from stream");
    }
    if (audio && !audioTrack) {
        logger_->Error("Audio track validation failed", "audioDevConfigured", true, "aTrackNil",
                       true);
        closeStreamSafely(stream);
        return Error("audio track not acquired from stream");
    }

    logger_->Debug("Track validation passed, storing resources");
    std::unique_lock lock(mu_);
    mediaStream_ = stream;
    videoTrack_ = videoTrack;
    audioTrack_ = audioTrack;
    videoDevice_ = video;
    audioDevice_ = audio;
    acquiredAt_ = Clock::now();
    // A new acquisition starts with both tracks counted as healthy.
    videoFailed_ = audioFailed_ = false;
    return {};
}

Status Feed::openStream(const ContextPtr& ctx, const sorvane::MediaOption& video,
                        const sorvane::MediaOption& audio, sorvane::MediaStreamPtr& stream) {
    Error last;
    // Each attempt calls GetUserMedia once. An error result or an exception is kept in last and
    // logged, then the loop moves on.
    for (int attempt = 1; attempt <= options_.maxRetries; ++attempt) {
        logger_->Debug("Attempting GetUserMedia", "attempt", attempt, "maxRetries",
                       options_.maxRetries);
        try {
            auto r = sorvane::GetUserMedia(video, audio, codecSelector_, *options_.devices);
            if (r) {
                logger_->Debug("GetUserMedia succeeded", "attempt", attempt);
                // A success with a null stream ends the retries at once with an error.
                if (!*r) return Error("GetUserMedia returned nil stream without error");
                stream = *r;
                return {};
            }
            last = Error(r.error().text());
        } catch (const std::exception& e) {
            logger_->Error("Panic in GetUserMedia", "attempt", attempt, "panic",
                           std::string(e.what()));
            last = Error(fmt::format("panic in GetUserMedia: {}", e.what()));
        }
        logger_->Warn("GetUserMedia failed", "attempt", attempt, "error", last);
        // The pause happens only between attempts, so with maxRetries 3 there are two pauses. A
        // true result from waitFor, when the context ended during the pause, stops the retries
        // with the context's error.
        if (attempt < options_.maxRetries && ctx->waitFor(options_.retryWait)) {
            return Error::wrap(fmt::format("acquisition aborted after {} attempts", attempt),
                               Error(ctx->err()));
        }
    }
    return Error::wrap(fmt::format("GetUserMedia failed after {} attempts", options_.maxRetries),
                       last);
}

// Closes every track on a separate task and waits at most streamCloseWait, so a close that hangs
// or throws only delays the caller until the time-out. done is shared, so the task can still
// finish after the caller has left.
void Feed::closeStreamSafely(const sorvane::MediaStreamPtr& stream) {
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    bool started = spawn("feed stream closer", [stream, done](std::stop_token) {
        try {
            for (const auto& t : stream->GetTracks()) (void)t->Close();
        } catch (...) {
            return;  // dropped silently: the caller stops waiting at its time-out
        }
        std::lock_guard lock(done->mu);
        done->done = true;
        done->cv.notify_all();
    });
    if (!started) return;  // shutting down: the stream goes with its last reference
    std::unique_lock lock(done->mu);
    done->cv.wait_for(lock, options_.streamCloseWait, [&] { return done->done; });
}

sorvane::TrackPtr Feed::GetVideoTrack() const {
    std::shared_lock lock(mu_);
    // A track declared failed is hidden as null even though it stays stored until Release.
    return videoFailed_ ? nullptr : videoTrack_;
}

sorvane::TrackPtr Feed::GetAudioTrack() const {
    std::shared_lock lock(mu_);
    return audioFailed_ ? nullptr : audioTrack_;
}

std::string Feed::GetVideoDeviceName() const {
    std::shared_lock lock(mu_);
    // An empty name means no device of that kind was acquired.
    return videoDevice_ ? decodeDeviceLabel(videoDevice_->Label) : "";
}

std::string Feed::GetAudioDeviceName() const {
    std::shared_lock lock(mu_);
    return audioDevice_ ? decodeDeviceLabel(audioDevice_->Label) : "";
}

void Feed::StartMonitoring(FailureCallback onTotalFailure) {
    ContextPtr ctx;
    sorvane::TrackPtr video, audio;
    {
        std::shared_lock lock(mu_);
        ctx = ctx_;
        video = videoTrack_;
        audio = audioTrack_;
    }
    // Without a context from a successful Acquire, nothing is started.
    if (!ctx) return;
    logger_->Debug("Starting feed monitoring");
    {
        std::lock_guard lock(shared_->mu);
        // Reasons left over from an earlier monitoring run are dropped.
        shared_->failures.clear();
    }
    auto self = shared_from_this();
    // Each monitor gets its track now: a release may clear the fields before a monitor runs.
    for (auto [track, kind] : {std::pair{video, Kind::Video}, std::pair{audio, Kind::Audio}}) {
        if (!track) continue;
        {
            std::lock_guard lock(shared_->mu);
            // The count is raised before spawning, so Release cannot see zero while a monitor is
            // about to start. A refused spawn undoes it.
            ++shared_->monitors;
        }
        bool started = spawn("feed track monitor", [self, ctx, track, kind](std::stop_token stop) {
            // A stop of the task group ends the monitoring as a release would.
            std::stop_callback end(stop, [ctx] { ctx->cancel(); });
            self->monitorTrack(kind, track, ctx);
        });
        if (!started) {
            std::lock_guard lock(shared_->mu);
            --shared_->monitors;
        }
    }
    // The failure handler runs only when there is at least one track to fail.
    if (video || audio) {
        {
            std::lock_guard lock(shared_->mu);
            shared_->handlerRunning = true;
        }
        bool started = spawn("feed failure handler",
                             [self, ctx, cb = std::move(onTotalFailure)](std::stop_token stop) {
                                 std::stop_callback end(stop, [ctx] { ctx->cancel(); });
                                 self->handleFailures(ctx, cb);
                             });
        if (!started) {
            std::lock_guard lock(shared_->mu);
            shared_->handlerRunning = false;
        }
    }
}

void Feed::monitorTrack(Kind kind, sorvane::TrackPtr track, ContextPtr ctx) {
    const char* name = kindName(kind == Kind::Video);
    logger_->Debug("Starting track monitor", "trackType", name, "trackID", track->ID());
    // The end callback holds only a weak pointer, so a track's registration does not keep the feed
    // alive.
    std::weak_ptr<Feed> weak = weak_from_this();
    track->OnEnded([weak, kind, ctx](const sorvane::Error& err) {
        if (auto self = weak.lock()) self->onTrackEnded(kind, ctx, err);
    });
    // A device that never delivers counts as frozen from the start of monitoring.
    auto since = options_.now();
    // Each period runs one health check, until the context ends. A good read records its time in
    // lastVideoRead_ or lastAudioRead_.
    while (!ctx->waitFor(options_.healthPeriod)) {
        auto health = checkTrackHealth(kind, track);
        auto now = options_.now();
        std::unique_lock lock(mu_);
        auto& last = kind == Kind::Video ? lastVideoRead_ : lastAudioRead_;
        if (health.ok()) {
            last = now;
            continue;
        }
        // Silence counts from the last good read, or from the start of monitoring. With
        // frozenAfter 5 s and a last good read at 10 s, a failing check at 16 s gives 6 s and
        // fails the track, while one at 14 s keeps polling.
        auto base = last.value_or(since);
        lock.unlock();
        auto silent = std::chrono::duration_cast<Duration>(now - base);
        if (silent > options_.frozenAfter) {
            // The flag is set before the reason is offered, so a reason dropped by a full queue
            // still counts in checkTotalFailure.
            markTrackFailed(kind);
            offerFailure(
                fmt::format("{} device frozen: no data for {}", name, durationString(silent)));
            break;
        }
    }
    logger_->Debug("Stopping track monitor", "trackType", name);
    // The decrement is notified so that Release's wait can see the last monitor leave.
    std::lock_guard lock(shared_->mu);
    --shared_->monitors;
    shared_->cv.notify_all();
}

void Feed::onTrackEnded(Kind kind, const ContextPtr& ctx, const sorvane::Error& err) {
    const char* name = kindName(kind == Kind::Video);
    // Release cancels before it closes the tracks, so the end notifications from its own closes
    // stop here.
    if (ctx->cancelled()) {
        logger_->Debug("Track OnEnded ignored: feed context is already cancelled", "trackType",
                       name);
        return;
    }
    {
        std::shared_lock lock(mu_);
        if (kind == Kind::Video ? videoFailed_ : audioFailed_) {
            // The feed closed this track itself when it declared it failed.
            logger_->Debug("Track OnEnded after the track was declared failed", "trackType", name);
            return;
        }
    }
    logger_->Warn("Track OnEnded fired unexpectedly", "trackType", name, "error", err);
    // An end with EOF is only logged and does not fail the track.
    if (!sorvane::isEof(err)) {
        markTrackFailed(kind);
        offerFailure(fmt::format("{} track ended: {}", name, err.text()));
    }
}

Status Feed::checkTrackHealth(Kind kind, const sorvane::TrackPtr& track) {
    if (!track) return Error("track is nil");
    auto& running = kind == Kind::Video ? shared_->videoCheckRunning : shared_->audioCheckRunning;
    // The reader of an earlier check still waits for its item: no second reader piles up.
    if (running.exchange(true)) return Error("health check timed out, device may be frozen");
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Status> result;
    };
    auto slot = std::make_shared<Slot>();
    auto shared = shared_;
    bool started = spawn("feed health check", [track, slot, shared, kind](std::stop_token stop) {
        // A reader waiting on a frozen device ends only when its track closes.
        std::stop_callback closeOnStop(stop, [track] { (void)track->Close(); });
        Status result;
        try {
            if (auto v = std::dynamic_pointer_cast<sorvane::VideoTrack>(track)) {
                // One item is read without copying and released at once. Only the read's error
                // matters.
                auto r = v->NewReader(false)->Read();
                r.Release();
                if (!r.err.ok()) result = r.err;
            } else if (auto a = std::dynamic_pointer_cast<sorvane::AudioTrack>(track)) {
                auto r = a->NewReader(false)->Read();
                r.Release();
                if (!r.err.ok()) result = r.err;
            } else {
                result = Error(std::string("unknown track type: ") + typeid(*track).name());
            }
        } catch (const std::exception& e) {
            result = Error(fmt::format("panic during health check: {}", e.what()));
        }
        (kind == Kind::Video ? shared->videoCheckRunning : shared->audioCheckRunning) = false;
        std::lock_guard lock(slot->mu);
        slot->result = result;
        slot->cv.notify_all();
    });
    if (!started) {
        running = false;
        return Error("health check not started: shutting down");
    }
    std::unique_lock lock(slot->mu);
    // On time-out the reader task keeps running with its own reference to slot.
    if (!slot->cv.wait_for(lock, options_.healthTimeout,
                           [&] { return slot->result.has_value(); })) {
        return Error("health check timed out, device may be frozen");
    }
    return *slot->result;
}

void Feed::offerFailure(const std::string& reason) {
    std::lock_guard lock(shared_->mu);
    if (shared_->failures.size() >= kFailureQueueSize) return;  // dropped: the queue is full
    shared_->failures.push_back(reason);
    shared_->cv.notify_all();
}

void Feed::handleFailures(ContextPtr ctx, FailureCallback onTotalFailure) {
    // Cancelling does not notify cv by itself, so this callback wakes the handler's wait to
    // re-check ctx->cancelled().
    auto wake = ctx->onCancel([shared = shared_] {
        std::lock_guard lock(shared->mu);
        shared->cv.notify_all();
    });
    // The release also waits (within its time-out) for this thread to have left.
    struct Leave {
        // The destructor runs on every exit, both after cancellation and after a total failure,
        // and clears handlerRunning for Release.
        std::shared_ptr<Shared> shared;
        ~Leave() {
            std::lock_guard lock(shared->mu);
            shared->handlerRunning = false;
            shared->cv.notify_all();
        }
    } leave{shared_};
    std::string reason;
    for (;;) {
        {
            std::unique_lock lock(shared_->mu);
            shared_->cv.wait(lock, [&] { return ctx->cancelled() || !shared_->failures.empty(); });
            // Queued reasons are handled before a cancellation is noticed. The handler exits only
            // with an empty queue.
            if (shared_->failures.empty()) {
                lock.unlock();
                logger_->Debug("Failure handler exiting due to context cancellation.");
                return;
            }
            reason = shared_->failures.front();
            shared_->failures.pop_front();
        }
        logger_->Warn("Track failure detected", "reason", reason);
        // The decision rests on the failed flags, not on the reason. A partial failure keeps the
        // handler waiting.
        if (checkTotalFailure()) break;
        logger_->Debug("Continuing with degraded service (partial track failure).");
    }
    logger_->Error("Total feed failure: all configured tracks have failed.");
    if (options_.beforeTotalFailureReport) options_.beforeTotalFailureReport();
    if (onTotalFailure) onTotalFailure(reason);
    // Cancelling ends the remaining monitor, which then leaves on its next wait.
    ctx->cancel();
}

void Feed::markTrackFailed(Kind kind) {
    sorvane::TrackPtr track;
    {
        std::unique_lock lock(mu_);
        bool& failed = kind == Kind::Video ? videoFailed_ : audioFailed_;
        // A second call for the same kind returns here, so each track is closed at most once.
        if (failed) return;
        failed = true;
        track = kind == Kind::Video ? videoTrack_ : audioTrack_;
    }
    // Closing ends the device's reads, so every binding, bind and unbind on the withdrawn track
    // finishes instead of waiting for a device that no longer delivers.
    if (track) (void)track->Close();
}

bool Feed::checkTotalFailure() const {
    std::shared_lock lock(mu_);
    // Total failure depends on what was configured: with both devices, both must fail; with one
    // device, that one must fail; with none, the feed never fails totally.
    if (videoDevice_ && audioDevice_) return videoFailed_ && audioFailed_;
    if (videoDevice_) return videoFailed_;
    if (audioDevice_) return audioFailed_;
    return false;
}

void Feed::closeTracks() {
    std::unique_lock lock(mu_);
    for (auto [track, name] :
         {std::pair{&videoTrack_, "video"}, std::pair{&audioTrack_, "audio"}}) {
        // Exceptions from Close are logged, and the field is cleared anyway, so the getters return
        // null afterwards.
        if (!*track) continue;
        try {
            (void)(*track)->Close();
        } catch (const std::exception& e) {
            logger_->Warn(fmt::format("Panic while closing {} track (recovered)", name), "panic",
                          std::string(e.what()));
        }
        track->reset();
    }
    mediaStream_.reset();
}

Status Feed::Release(std::chrono::milliseconds timeout) {
    // One deadline covers the whole release, however long the closes take.
    auto deadline = Clock::now() + timeout;
    ContextPtr ctx;
    {
        std::shared_lock lock(mu_);
        ctx = ctx_;
    }
    // Cancelled first: the end notifications that closing raises are ignored.
    if (ctx) ctx->cancel();
    closeTracks();
    {
        std::unique_lock lock(shared_->mu);
        // Returns at the deadline even if a monitor or the handler is still running. The state
        // below is cleared either way.
        shared_->cv.wait_until(lock, deadline,
                               [&] { return shared_->monitors == 0 && !shared_->handlerRunning; });
    }
    std::unique_lock lock(mu_);
    // Clearing the context means StartMonitoring does nothing until the next Acquire. Clearing the
    // read times makes the next monitoring count silence from its own start.
    ctx_.reset();
    videoDevice_.reset();
    audioDevice_.reset();
    videoFailed_ = audioFailed_ = false;
    lastVideoRead_.reset();
    lastAudioRead_.reset();
    return {};
}

}  // namespace trevanik::mediasource::feed
