// The media source manager: acquires the configured capture devices 500 ms after OBS's virtual
// camera starts, offers them as live tracks (MediaSourceReady), watches them through its feed and
// releases them when the virtual camera stops or every track has failed. A small state machine
// driven by one thread (Run) does the work; the bus handlers only make requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/config/config.h"
#include "backend/eventbus/eventbus.h"
#include "backend/eventbus/events.h"
#include "backend/logger/logger.h"
#include "backend/mediasource/internal/feed/feed.h"
#include "base/context.h"
#include "base/task_group.h"
#include "sorvane/codec_selector.h"

namespace trevanik::mediasource {

enum class State { Inactive = 0, Acquiring = 1, Active = 2, Releasing = 3, Failed = 4 };

// "Inactive", ... ; "UnknownState(<n>)" for any other value.
std::string StateName(State s);

// Periods and the capture layer's pieces; tests shorten and replace them.
struct Options {
    std::chrono::milliseconds startDelay{500};       // after the virtual camera starts
    std::chrono::milliseconds releaseTimeout{5000};  // for a feed's monitors at release
    feed::Options feed;
    // The encoders of every track; none: VP8 and Opus at the configured quality.
    sorvane::CodecSelectorPtr codecSelector;
};

// Writes the quality's capture and encoding values (the "low" row for an unknown quality) into
// the configuration's derived fields.
void applyQualityProfile(config::MediaSourceConfig& cfg);

// One VP8 encoder at the configured video bit rate and one Opus encoder with 20 ms frames.
Result<sorvane::CodecSelectorPtr> createCodecSelector(const config::MediaSourceConfig& cfg);

class Manager : public std::enable_shared_from_this<Manager> {
  public:
    // Fills in the configuration's derived quality fields, builds the codec selector (a failure
    // throws: the program cannot go on) and subscribes to the virtual camera's events.
    static std::shared_ptr<Manager> New(const ContextPtr& parent, logger::LoggerPtr log,
                                        config::Config& config, eventbus::EventBus& bus,
                                        Options options = {});
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Runs the state machine until the manager's context ends, then cleans up once (unsubscribes,
    // releases the devices and waits up to the release time-out for the manager's and its feeds'
    // threads, naming in an error any that did not end).
    void Run();
    // Once only: cancels the manager's context without waiting.
    void Stop();

    State state() const;

  private:
    Manager(const ContextPtr& parent, logger::LoggerPtr log, const config::MediaSourceConfig& cfg,
            eventbus::EventBus& bus, Options options);
    void subscribe();
    void handleVirtualCamStarted();
    void handleVirtualCamStopped();
    void requestAcquisition();
    void requestRelease(const std::string& reason);

    void setState(State s);
    // Moves from `from` to `to` only while the state is still `from`.
    bool transition(State from, State to);
    void offerWake();
    void handle(State s);
    void handleAcquiring();
    void handleActive();
    void handleReleasing();
    void handleFailed();
    Status performAcquisition();
    void releaseActiveFeed(std::chrono::milliseconds timeout, const std::string& reason);
    void onFeedFailure(const std::shared_ptr<feed::Feed>& failed, const std::string& reason);
    void publishMediaReady();
    void cleanup();

    std::shared_ptr<feed::Feed> getFeed() const;
    void setFeed(std::shared_ptr<feed::Feed> f);
    std::shared_ptr<feed::Feed> getAndClearFeed();

    logger::LoggerPtr logger_;
    config::MediaSourceConfig config_;  // with its derived fields; read only
    eventbus::EventBus* bus_;
    Options options_;
    sorvane::CodecSelectorPtr codecSelector_;
    ContextPtr ctx_;

    mutable std::shared_mutex stateMu_;
    State state_ = State::Inactive;
    // An acquisition asked for while releasing, carried out once the release is done.
    bool acquireAfterRelease_ = false;

    std::mutex signalMu_;
    std::condition_variable signalCv_;
    bool wakePending_ = false;

    mutable std::shared_mutex feedMu_;
    std::shared_ptr<feed::Feed> feed_;

    // Counts virtual-camera stops: a start's delayed acquisition is dropped when a stop came in
    // between.
    std::atomic<std::uint64_t> stops_{0};

    std::once_flag stopOnce_;
    std::once_flag cleanupOnce_;
    std::vector<eventbus::UnsubscribeFunc> unsubscribeFuncs_;

    // Last: the delayed acquisitions (which use the members above) and the feeds' threads; the
    // end of the manager joins what cleanup left.
    TaskGroup tasks_;
};

}  // namespace trevanik::mediasource
