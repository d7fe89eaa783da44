// A timer source for the previews whose time moves only when the test moves it, so the test and
// not the machine's scheduler decides when a look at the playlist, the time-out, the automatic
// stop or the end of a grace period comes. Each test step waits, with a deadline, for a preview
// to be waiting on the time before it moves the time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "backend/webserver/internal/sourcepreview/timer_source.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/wait/poll_until.h"

namespace trevanik::testing {

class ManualTimers : public webserver::sourcepreview::TimerSource {
  public:
    using Duration = std::chrono::nanoseconds;

    TimePoint now() const override {
        std::lock_guard lock(mu_);
        return nowLocked();
    }

    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                   const std::stop_token& stop, TimePoint deadline,
                   const std::function<bool()>& woken) override {
        std::multiset<TimePoint>::iterator entry;
        {
            std::lock_guard own(mu_);
            entry = waiters_.insert(deadline);
        }
        changed_.notify_all();
        // The waiter's own wake-ups (its stop, its child's end) come through `cv` at once; time
        // moved by the test is seen at the next look, a millisecond later at most.
        while (!woken() && !stop.stop_requested() && now() < deadline) {
            cv.wait_for(lock, stop, std::chrono::milliseconds(1), woken);
        }
        {
            std::lock_guard own(mu_);
            waiters_.erase(entry);
        }
        changed_.notify_all();
        return woken();
    }

    // The time moved so far.
    Duration elapsed() const { return now() - kStart; }

    // Waits until a preview waits for a time still to come, then moves the time to the earliest
    // such wait's end and returns the step; none when no preview waited within `limit`.
    std::optional<Duration> fireNext(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        if (!changed_.wait_for(lock, limit, [&] { return firstPendingLocked().has_value(); })) {
            return std::nullopt;
        }
        const TimePoint before = nowLocked();
        now_ = *firstPendingLocked();
        return now_ - before;
    }

    // Fires one wait after the other until `done()` holds; `done` is looked at before every
    // step, so a preview that has done what the test waits for is not moved on further. Only
    // waits that end within `maxStep` are fired: with several previews, one that is between two
    // looks at its playlist must not see another's far wait fired meanwhile.
    bool stepUntil(const std::function<bool()>& done, Duration maxStep = Duration::max(),
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mu_);
        for (;;) {
            // In this order: a wait that a preview began after doing what the test waits for
            // is seen only together with it.
            auto pending = firstPendingLocked();
            if (pending && *pending - nowLocked() > maxStep) pending.reset();
            // A wait that has ended but whose preview has not woken yet holds the time still.
            if (!waiters_.empty() && *waiters_.begin() <= nowLocked()) pending.reset();
            if (done()) return true;
            if (pending) {
                now_ = *pending;
                continue;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            changed_.wait_for(lock, std::chrono::milliseconds(1));
        }
    }

    // Waits until `count` previews wait for the moment `in` from now.
    bool waitForWaiters(std::size_t count, Duration in,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit,
                                 [&] { return waiters_.count(nowLocked() + in) >= count; });
    }

    void advance(Duration by) {
        std::lock_guard lock(mu_);
        now_ += by;
    }

    // From now on the time runs with the steady clock, so that whatever a test left waiting
    // ends by itself when the test's objects go.
    void runFree() {
        std::lock_guard lock(mu_);
        freedAt_ = Clock::now();
    }

  private:
    static constexpr TimePoint kStart = TimePoint{} + std::chrono::hours(1);

    TimePoint nowLocked() const { return freedAt_ ? now_ + (Clock::now() - *freedAt_) : now_; }
    std::optional<TimePoint> firstPendingLocked() const {
        auto it = waiters_.upper_bound(nowLocked());
        if (it == waiters_.end()) return std::nullopt;
        return *it;
    }

    mutable std::mutex mu_;
    std::condition_variable changed_;
    TimePoint now_ = kStart;
    std::optional<Clock::time_point> freedAt_;
    std::multiset<TimePoint> waiters_;
};

// True once the child's playlist in `folder` holds `text`.
inline ::testing::AssertionResult playlistHolds(const std::filesystem::path& folder,
                                                const std::string& text) {
    return pollUntil(
        [&] { return readFile(folder / "playlist.m3u8").find(text) != std::string::npos; },
        kPollLimit, "the playlist's \"" + text + "\"");
}

// True once the child's playlist names a segment, so that the preview's next look finds it
// ready.
inline ::testing::AssertionResult segmentWritten(const std::filesystem::path& folder) {
    return playlistHolds(folder, "#EXTINF:");
}

}  // namespace trevanik::testing
