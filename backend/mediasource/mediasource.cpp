/*
 * Runs the media source as a state machine on the thread that calls Run. Virtual camera start and
 * stop events from the bus turn into acquisition or release requests. Each request changes the
 * state under stateMu_ and wakes the loop, which then runs the handler for the current state once.
 * Those handlers create and acquire a feed, publish its tracks wrapped in proxies, start its
 * monitoring or release it. The current feed sits behind feedMu_ and is taken out before release,
 * so a feed is released at most once; Stop cancels ctx_, and Run's exit then runs cleanup.
 */
#include "backend/mediasource/mediasource.h"

#include <fmt/format.h>

#include <map>

#include "backend/mediasource/track_proxy.h"
#include "base/gotime.h"

namespace trevanik::mediasource {

namespace {

constexpr const char* kSubscriberName = "MediaSource";

// Field for field, the derived MediaSourceConfig values that applyQualityProfile overwrites.
struct QualityProfile {
    int VideoWidth, VideoHeight, VideoBitrate, AudioChannels, AudioSampleRate;
};

// A function-local static, built once on first use; C++ guarantees the initialisation is
// thread-safe.
const std::map<std::string, QualityProfile>& qualityTable() {
    static const std::map<std::string, QualityProfile> table = {
        {"low", {640, 480, 500000, 1, 16000}},
        {"medium", {1280, 720, 2000000, 2, 48000}},
        {"high", {1920, 1080, 4000000, 2, 48000}},
        {"ultra", {3840, 2160, 8000000, 2, 48000}},
    };
    return table;
}

// A missing track stays null rather than becoming an empty proxy, so the ready event's hasVideo or
// hasAudio shows the kind as absent.
std::shared_ptr<sorvane::LocalTrack> proxyOf(const sorvane::TrackPtr& track) {
    if (!track) return nullptr;
    return std::make_shared<TrackProxy>(track);
}

}  // namespace

// Covers values outside the enumerators, e.g. static_cast<State>(7) gives "UnknownState(7)".
std::string StateName(State s) {
    switch (s) {
        case State::Inactive: return "Inactive";
        case State::Acquiring: return "Acquiring";
        case State::Active: return "Active";
        case State::Releasing: return "Releasing";
        case State::Failed: return "Failed";
    }
    return fmt::format("UnknownState({})", static_cast<int>(s));
}

// The lookup is exact and case-sensitive, and any other name, empty included, falls back to "low":
// "High" or "4k" both give 640x480, 500000 bit/s, 1 channel, 16000 Hz.
void applyQualityProfile(config::MediaSourceConfig& cfg) {
    auto it = qualityTable().find(cfg.Quality);
    const auto& p = it != qualityTable().end() ? it->second : qualityTable().at("low");
    cfg.VideoWidth = p.VideoWidth;
    cfg.VideoHeight = p.VideoHeight;
    cfg.VideoBitrate = p.VideoBitrate;
    cfg.AudioChannels = p.AudioChannels;
    cfg.AudioSampleRate = p.AudioSampleRate;
}

// Writes the derived quality values into the caller's config before the manager copies it. A codec
// selector that cannot be built throws std::runtime_error instead of returning a manager.
std::shared_ptr<Manager> Manager::New(const ContextPtr& parent, logger::LoggerPtr log,
                                      config::Config& config, eventbus::EventBus& bus,
                                      Options options) {
    auto mlog = log->WithModule("mediasource");
    applyQualityProfile(config.MediaSource);
    if (!options.codecSelector) {
        auto selector = createCodecSelector(config.MediaSource);
        if (!selector) {
            mlog->Error("Failed to create codec selector, panicking", "error", selector.error());
            throw std::runtime_error(fmt::format("mediasource: failed to create codec selector: {}",
                                                 selector.error().text()));
        }
        options.codecSelector = *selector;
    }
    std::shared_ptr<Manager> m(new Manager(parent, mlog, config.MediaSource, bus, options));
    // subscribe uses weak_from_this, which only works once a shared_ptr owns the object, so it
    // cannot run inside the constructor.
    m->subscribe();
    return m;
}

Manager::Manager(const ContextPtr& parent, logger::LoggerPtr log,
                 const config::MediaSourceConfig& cfg, eventbus::EventBus& bus, Options options)
    : logger_(std::move(log)),
      config_(cfg),
      bus_(&bus),
      options_(std::move(options)),
      codecSelector_(options_.codecSelector),
      ctx_(parent->child()) {
    // Every feed this manager creates runs its threads on tasks_, which cleanup stops and joins;
    // Feed::New throws without a task group.
    options_.feed.tasks = &tasks_;
}

Manager::~Manager() = default;

// Handlers capture only a weak pointer, so a subscription never keeps the manager alive, and an
// event arriving after its destruction does nothing. A failed subscription is logged, not fatal,
// and only successful ones are later unsubscribed.
void Manager::subscribe() {
    logger_->Debug("Subscribing to application events.");
    std::weak_ptr<Manager> weak = weak_from_this();
    auto keep = [this](const char* event, Result<eventbus::UnsubscribeFunc> result) {
        if (result) {
            unsubscribeFuncs_.push_back(std::move(result).value());
        } else {
            logger_->Error("Failed to subscribe to event", "event", event, "error", result.error());
        }
    };
    keep("OBSVirtualCamStarted",
         eventbus::Subscribe<eventbus::OBSVirtualCamStarted>(
             *bus_, kSubscriberName, [weak](const eventbus::OBSVirtualCamStarted&) {
                 if (auto m = weak.lock()) m->handleVirtualCamStarted();
             }));
    keep("OBSVirtualCamStopped",
         eventbus::Subscribe<eventbus::OBSVirtualCamStopped>(
             *bus_, kSubscriberName, [weak](const eventbus::OBSVirtualCamStopped&) {
                 if (auto m = weak.lock()) m->handleVirtualCamStopped();
             }));
}

void Manager::Run() {
    logger_->Debug("MediaSource Manager Runner service starting.");
    // Notifying under signalMu_ means a cancel cannot slip in between the wait's predicate check
    // and its sleep.
    auto wake = ctx_->onCancel([this] {
        std::lock_guard lock(signalMu_);
        signalCv_.notify_all();
    });
    // Sets a wake before the loop so the initial state is handled once.
    offerWake();
    logger_->Debug("FSM loop started.", "initialState", StateName(state()));
    for (;;) {
        {
            std::unique_lock lock(signalMu_);
            signalCv_.wait(lock, [&] { return wakePending_ || ctx_->cancelled(); });
            // Checked before the pending flag is cleared, so a wake that races with shutdown is
            // dropped.
            if (ctx_->cancelled()) break;
            wakePending_ = false;
        }
        auto s = state();
        logger_->Debug("FSM processing state", "state", StateName(s));
        handle(s);
    }
    logger_->Debug("FSM loop stopping.");
    cleanup();
}

void Manager::Stop() {
    // call_once makes repeated Stop calls log and cancel only once.
    std::call_once(stopOnce_, [this] {
        logger_->Info("Requesting to stop MediaSource Manager service.");
        ctx_->cancel();
    });
}

void Manager::cleanup() {
    std::call_once(cleanupOnce_, [this] {
        logger_->Debug("Cleaning up MediaSource Manager resources.");
        logger_->Debug("Unsubscribing from all events.");
        // Unsubscribing first stops new events from spawning acquisitions while the feed is
        // released and the task group is stopped. Stopping the group joins the delayed
        // acquisitions and feed threads; any still running after releaseTimeout are logged by
        // name.
        for (auto& unsubscribe : unsubscribeFuncs_) unsubscribe();
        unsubscribeFuncs_.clear();
        releaseActiveFeed(options_.releaseTimeout, "manager shutdown");
        if (auto late = tasks_.stop(options_.releaseTimeout); !late.empty()) {
            logger_->Error("Tasks did not end in time", "tasks", late, "wait",
                           options_.releaseTimeout);
        }
    });
}

State Manager::state() const {
    std::shared_lock lock(stateMu_);
    return state_;
}

// Setting the state it already has is a no-op and sends no wake.
void Manager::setState(State s) {
    State from;
    {
        std::unique_lock lock(stateMu_);
        if (state_ == s) return;
        from = state_;
        state_ = s;
    }
    logger_->Debug("State transition", "from", StateName(from), "to", StateName(s));
    offerWake();
}

// A compare-and-set: returns false without touching the state when another thread has moved it
// from `from` since the caller read it.
bool Manager::transition(State from, State to) {
    {
        std::unique_lock lock(stateMu_);
        if (state_ != from) return false;
        state_ = to;
    }
    logger_->Debug("State transition", "from", StateName(from), "to", StateName(to));
    offerWake();
    return true;
}

void Manager::offerWake() {
    std::lock_guard lock(signalMu_);
    // A flag, not a counter: several offers before the loop wakes give one handler pass for the
    // latest state.
    wakePending_ = true;  // a wake-up already pending absorbs this one
    signalCv_.notify_all();
}

void Manager::handleVirtualCamStarted() {
    logger_->Debug("Event received: OBSVirtualCamStarted");
    // stops_ only grows, so any stop event during the delay makes the snapshot differ and cancels
    // this acquisition.
    auto stopsBefore = stops_.load();
    // The task holds no reference to the manager: the manager's end joins it.
    tasks_.spawn("delayed acquisition", [this, stopsBefore](std::stop_token stop) {
        auto delay = ctx_->child();
        // A stop of the task group cancels the delay, so cleanup does not wait out startDelay;
        // waitFor returns true when cancelled.
        std::stop_callback wake(stop, [delay] { delay->cancel(); });
        if (delay->waitFor(options_.startDelay)) {
            logger_->Debug("Context cancelled while waiting to acquire device");
            return;
        }
        // The virtual camera stopped again during the delay: the devices must stay closed.
        if (stops_.load() != stopsBefore) {
            logger_->Debug("Virtual camera stopped while waiting to acquire device");
            return;
        }
        requestAcquisition();
    });
}

void Manager::handleVirtualCamStopped() {
    logger_->Debug("Event received: OBSVirtualCamStopped");
    // Counted before the release request so a delayed acquisition checking afterwards already sees
    // the stop.
    ++stops_;
    requestRelease("OBS Virtual Camera stopped");
}

// The state read and the flag setting share one lock, so handleReleasing, which reads the flag
// under the same lock, cannot miss it. When transition fails the state changed in between and the
// request is retried: e.g. Failed is read, a release moves to Releasing, and the retry sets
// acquireAfterRelease_.
void Manager::requestAcquisition() {
    State s;
    {
        std::unique_lock lock(stateMu_);
        s = state_;
        if (s == State::Releasing) acquireAfterRelease_ = true;
    }
    switch (s) {
        case State::Inactive:
        case State::Failed:
            logger_->Debug("Acquisition requested, transitioning to Acquiring", "fromState",
                           StateName(s));
            if (!transition(s, State::Acquiring)) requestAcquisition();
            break;
        case State::Acquiring:
        case State::Active:
            logger_->Debug("Ignoring acquisition request, already busy", "state", StateName(s));
            break;
        case State::Releasing:
            logger_->Debug("Acquisition requested while releasing, acquiring once released");
            break;
    }
}

void Manager::requestRelease(const std::string& reason) {
    logger_->InfoGui("Release requested", "reason", reason);
    State s;
    {
        std::unique_lock lock(stateMu_);
        s = state_;
        // Always cleared, so a stop cancels a re-acquisition queued by an earlier start, even when
        // the state is Inactive.
        acquireAfterRelease_ = false;  // the camera stopped after that request
    }
    switch (s) {
        case State::Acquiring:
        case State::Active:
            if (!transition(s, State::Releasing)) requestRelease(reason);
            break;
        case State::Failed:
            logger_->Debug("Releasing from failed state");
            if (!transition(s, State::Releasing)) requestRelease(reason);
            break;
        case State::Inactive:
        case State::Releasing:
            logger_->Debug("Ignoring release request, not active", "state", StateName(s));
            break;
    }
}

void Manager::handle(State s) {
    switch (s) {
        case State::Inactive: break;
        case State::Acquiring: handleAcquiring(); break;
        case State::Active: handleActive(); break;
        case State::Releasing: handleReleasing(); break;
        case State::Failed: handleFailed(); break;
    }
}

void Manager::handleAcquiring() {
    logger_->Debug("FSM: Handling Acquiring state");
    // Drops any feed left from before so two feeds never hold the devices at once.
    releaseActiveFeed(options_.releaseTimeout, "stale feed cleanup");
    auto result = performAcquisition();
    if (!result.ok()) {
        logger_->Error("Acquisition failed", "error", result.error());
        eventbus::Publish(*bus_,
                          eventbus::MediaAcquireFailed{GoTime::now(), result.error().text()});
        logger_->Error("Published MediaAcquireFailed event", "reason", result.error().text());
        // performAcquisition stores the feed only on success, so the Failed handler finds nothing
        // to release here.
        transition(State::Acquiring, State::Failed);
        return;
    }
    logger_->Debug("Acquisition successful");
    // A release requested while acquiring already moved the state on; the Releasing handler,
    // woken by that request, releases the new feed.
    if (state() != State::Acquiring) {
        logger_->Debug("Release was requested during acquisition, not publishing the tracks");
        return;
    }
    // The ready event goes out before the Active state wakes the loop, so subscribers have the
    // tracks before monitoring can report a failure.
    publishMediaReady();
    transition(State::Acquiring, State::Active);
}

void Manager::handleActive() {
    logger_->Debug("FSM: Handling Active state, starting feed monitoring");
    auto f = getFeed();
    if (!f) {
        logger_->Error("FSM bug: Active state entered with nil feed");
        transition(State::Active, State::Failed);
        return;
    }
    std::weak_ptr<Manager> weak = weak_from_this();
    std::weak_ptr<feed::Feed> weakFeed = f;
    // Weak captures keep the feed's failure thread from holding the manager or the feed alive; a
    // feed already gone locks to null and is ignored.
    f->StartMonitoring([weak, weakFeed](const std::string& reason) {
        auto m = weak.lock();
        if (m) m->onFeedFailure(weakFeed.lock(), reason);
    });
}

void Manager::onFeedFailure(const std::shared_ptr<feed::Feed>& failed, const std::string& reason) {
    // A feed that has been released since (or replaced) no longer speaks for the devices.
    if (!failed || failed != getFeed()) {
        logger_->Debug("Ignoring the failure of a feed that is no longer held", "reason", reason);
        return;
    }
    logger_->Error("Feed reported total failure", "reason", reason);
    eventbus::Publish(*bus_, eventbus::MediaSourceLost{GoTime::now(), reason});
    logger_->Warn("Published MediaSourceLost event", "reason", reason);
    // Only moves from Active; if a release or shutdown already changed the state, the report
    // changes nothing further.
    transition(State::Active, State::Releasing);
}

void Manager::handleReleasing() {
    logger_->Debug("FSM: Handling Releasing state");
    releaseActiveFeed(options_.releaseTimeout, "state transition to releasing");
    bool again;
    {
        std::unique_lock lock(stateMu_);
        // Read and cleared together, so a re-acquisition request is acted on at most once.
        again = acquireAfterRelease_;
        acquireAfterRelease_ = false;
    }
    if (again) {
        logger_->Debug("Acquisition requested during the release, acquiring again");
        transition(State::Releasing, State::Acquiring);
    } else {
        transition(State::Releasing, State::Inactive);
    }
}

// The state stays Failed until a new acquisition or release request moves it on.
void Manager::handleFailed() {
    logger_->Debug("FSM: Handling Failed state, cleaning up");
    releaseActiveFeed(options_.releaseTimeout, "failure cleanup");
}

Status Manager::performAcquisition() {
    logger_->Debug("Creating and acquiring new feed");
    // Acquire takes ctx_ as parent, so cancelling the manager also reaches an acquisition in
    // progress.
    auto f = feed::Feed::New(config_, codecSelector_, logger_->WithModule("feed"), options_.feed);
    auto acquired = f->Acquire(ctx_);
    if (!acquired.ok()) return Error::wrap("feed acquisition failed", acquired.error());
    setFeed(f);
    logger_->InfoGui("Feed acquired successfully", "videoDevice", f->GetVideoDeviceName(),
                     "audioDevice", f->GetAudioDeviceName());
    return {};
}

void Manager::releaseActiveFeed(std::chrono::milliseconds timeout, const std::string& reason) {
    // Taking the feed out under the lock means two callers (the loop and cleanup) never release
    // the same feed, and MediaSourceStopped is published only when a feed was held.
    auto f = getAndClearFeed();
    if (!f) return;
    logger_->Debug("Releasing active feed", "reason", reason);
    (void)f->Release(timeout);
    logger_->Debug("Feed released successfully");
    eventbus::Publish(*bus_, eventbus::MediaSourceStopped{GoTime::now(), reason});
    logger_->Debug("Published MediaSourceStopped event", "reason", reason);
}

void Manager::publishMediaReady() {
    auto f = getFeed();
    if (!f) {
        logger_->Warn("Cannot publish MediaReady: no active feed");
        return;
    }
    eventbus::MediaSourceReady ready;
    ready.Timestamp = GoTime::now();
    ready.VideoTrack = proxyOf(f->GetVideoTrack());
    ready.AudioTrack = proxyOf(f->GetAudioTrack());
    ready.CodecSelector = codecSelector_;
    ready.VideoDeviceName = f->GetVideoDeviceName();
    ready.AudioDeviceName = f->GetAudioDeviceName();
    bool hasVideo = ready.VideoTrack != nullptr, hasAudio = ready.AudioTrack != nullptr;
    eventbus::Publish(*bus_, ready);
    logger_->Debug("Published MediaSourceReady event", "hasVideo", hasVideo, "hasAudio", hasAudio);
}

std::shared_ptr<feed::Feed> Manager::getFeed() const {
    std::shared_lock lock(feedMu_);
    return feed_;
}

void Manager::setFeed(std::shared_ptr<feed::Feed> f) {
    std::unique_lock lock(feedMu_);
    feed_ = std::move(f);
}

// Swaps in null and returns the old feed in one locked step.
std::shared_ptr<feed::Feed> Manager::getAndClearFeed() {
    std::unique_lock lock(feedMu_);
    return std::exchange(feed_, nullptr);
}

}  // namespace trevanik::mediasource
