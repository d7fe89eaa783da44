/*
 * The program's timer source: now reads the steady clock and waitUntil is a plain stoppable
 * condition-variable wait; steadyTimers hands out one shared instance, and clockOf turns any
 * source into a plain clock.
 */
#include "backend/webserver/internal/sourcepreview/timer_source.h"

namespace trevanik::webserver::sourcepreview {

namespace {

class SteadyTimers : public TimerSource {
  public:
    TimePoint now() const override { return Clock::now(); }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                   const std::stop_token& stop, TimePoint deadline,
                   const std::function<bool()>& woken) override {
        return cv.wait_until(lock, stop, deadline, woken);
    }
};

}  // namespace

std::shared_ptr<TimerSource> steadyTimers() {
    static const auto timers = std::make_shared<SteadyTimers>();
    return timers;
}

RareWarning::Now clockOf(std::shared_ptr<TimerSource> timers) {
    // An empty function, which the header takes as the steady clock.
    if (!timers) return {};
    return [timers = std::move(timers)] { return timers->now(); };
}

}  // namespace trevanik::webserver::sourcepreview
