// The time that a preview's waits run on: the steady clock in the program; a test passes a source
// whose time moves only when the test moves it, and so decides the order of events itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/rare_warning.h"

namespace trevanik::webserver::sourcepreview {

class TimerSource {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    virtual ~TimerSource() = default;
    virtual TimePoint now() const = 0;
    // Waits on `cv` until `woken()` holds, `stop` is requested or the time reaches `deadline`.
    // `lock` holds the mutex that guards what `woken` reads, and whoever makes `woken` true
    // notifies `cv` after changing it under that mutex. Returns woken().
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                           const std::stop_token& stop, TimePoint deadline,
                           const std::function<bool()>& woken) = 0;
};

// The steady clock, shared.
std::shared_ptr<TimerSource> steadyTimers();

// The source's time as a plain clock, for what only reads it (the log's rare warnings); none:
// the steady clock.
RareWarning::Now clockOf(std::shared_ptr<TimerSource> timers);

}  // namespace trevanik::webserver::sourcepreview
