// One acquisition of the configured capture devices: opens them as live tracks (with retries),
// watches each track while the media source is active (health checks and end notifications), tells
// its owner when every configured track has failed, and releases everything again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/config/config.h"
#include "backend/logger/logger.h"
#include "base/context.h"
#include "base/result.h"
#include "sorvane/devices.h"

namespace trevanik {
class TaskGroup;
}

namespace trevanik::mediasource::feed {

using namespace std::chrono_literals;

// Periods and limits; tests shorten them.
struct Options {
    int maxRetries = 3;                                  // capture attempts
    std::chrono::milliseconds retryWait = 500ms;         // between attempts
    std::chrono::milliseconds healthPeriod = 5000ms;     // between health checks of a track
    std::chrono::milliseconds healthTimeout = 2000ms;    // one check's wait for a frame or chunk
    std::chrono::milliseconds frozenAfter = 30000ms;     // without data before a track has failed
    std::chrono::milliseconds streamCloseWait = 2000ms;  // for closing a rejected stream
    sorvane::driver::Manager* devices = nullptr;         // the device registry; none: the program's
    // The clock the frozen window is measured on; tests move it by hand.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    // Runs the feed's threads (monitors, failure handler, health-check readers, stream closers);
    // required. Its owner outlives the feed's use and joins them: a feed may end on one of them.
    // A stop of the group ends the feed's monitoring and closes its tracks.
    TaskGroup* tasks = nullptr;
    // Runs on the failure-handler thread just before the owner is told of a total failure; lets
    // tests hold such a report back.
    std::function<void()> beforeTotalFailureReport;
};

// Called once, on the feed's failure-handler thread, when every configured track has failed.
using FailureCallback = std::function<void(const std::string& reason)>;

class Feed : public std::enable_shared_from_this<Feed> {
  public:
    // cfg carries the derived quality values; log is already tagged "feed". Throws
    // std::invalid_argument without options.tasks.
    static std::shared_ptr<Feed> New(const config::MediaSourceConfig& cfg,
                                     sorvane::CodecSelectorPtr codecSelector, logger::LoggerPtr log,
                                     Options options = {});
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // Finds the configured devices and opens them; called once. Succeeds exactly when every kind
    // whose identifier is set yields a track. A failure leaves nothing open and nothing running.
    Status Acquire(const ContextPtr& parent);

    // The live track of a kind; none when that kind is not configured or has failed.
    sorvane::TrackPtr GetVideoTrack() const;
    sorvane::TrackPtr GetAudioTrack() const;
    // The matched device's decoded label; empty when none was matched (or after the release).
    std::string GetVideoDeviceName() const;
    std::string GetAudioDeviceName() const;

    // Starts one monitor per track and the failure handler; returns at once. Does nothing for a
    // feed that was never acquired or has been released.
    void StartMonitoring(FailureCallback onTotalFailure);

    // Stops monitoring, closes the tracks (and so the devices) and clears the feed. Waits for the
    // monitors at most `timeout`; always succeeds.
    Status Release(std::chrono::milliseconds timeout);

  private:
    enum class Kind { Video, Audio };
    struct Shared;

    Feed(const config::MediaSourceConfig& cfg, sorvane::CodecSelectorPtr codecSelector,
         logger::LoggerPtr log, Options options);
    Status acquire(const ContextPtr& ctx);
    Status openStream(const ContextPtr& ctx, const sorvane::MediaOption& video,
                      const sorvane::MediaOption& audio, sorvane::MediaStreamPtr& stream);
    void closeStreamSafely(const sorvane::MediaStreamPtr& stream);
    void monitorTrack(Kind kind, sorvane::TrackPtr track, ContextPtr ctx);
    void onTrackEnded(Kind kind, const ContextPtr& ctx, const sorvane::Error& err);
    Status checkTrackHealth(Kind kind, const sorvane::TrackPtr& track);
    void handleFailures(ContextPtr ctx, FailureCallback onTotalFailure);
    void markTrackFailed(Kind kind);
    void offerFailure(const std::string& reason);
    bool checkTotalFailure() const;
    void closeTracks();
    // Runs fn on a thread of options_.tasks; false when the group no longer takes tasks.
    bool spawn(std::string name, std::function<void(std::stop_token)> fn);

    config::MediaSourceConfig cfg_;
    sorvane::CodecSelectorPtr codecSelector_;
    logger::LoggerPtr logger_;
    Options options_;
    std::shared_ptr<Shared> shared_;  // what the feed's threads share with it

    mutable std::shared_mutex mu_;
    sorvane::MediaStreamPtr mediaStream_;
    sorvane::TrackPtr videoTrack_;
    sorvane::TrackPtr audioTrack_;
    std::optional<sorvane::MediaDeviceInfo> videoDevice_;
    std::optional<sorvane::MediaDeviceInfo> audioDevice_;
    bool videoFailed_ = false;
    bool audioFailed_ = false;
    std::chrono::steady_clock::time_point acquiredAt_;
    std::optional<std::chrono::steady_clock::time_point> lastVideoRead_;
    std::optional<std::chrono::steady_clock::time_point> lastAudioRead_;
    ContextPtr ctx_;
};

// "Unknown Device" for an empty label; the decoded text of a label that is hexadecimal text of
// printable ASCII; otherwise the label itself.
std::string decodeDeviceLabel(const std::string& label);

// The first device of the kind whose DeviceID, label or decoded label equals the identifier
// exactly; none for an empty identifier.
std::optional<sorvane::MediaDeviceInfo> findDevice(
    const std::string& identifier, sorvane::MediaDeviceType kind,
    const std::vector<sorvane::MediaDeviceInfo>& devices);

}  // namespace trevanik::mediasource::feed
