// A periodic tick that drops ticks while its receiver is busy: ticks fall due at start + k*period,
// and however many of them pass during one slow handling, at most one is waiting afterwards.
#pragma once

#include <chrono>

#include "base/context.h"

namespace trevanik::scheduler {

class Ticker {
  public:
    using Clock = Context::Clock;

    Ticker(Clock::duration period, Clock::time_point start)
        : period_(period), next_(start + period) {}

    // Waits for the next tick; false when the context ended first.
    bool wait(const Context& ctx);
    // Called when the handling of a tick has finished at `now`.
    void handled(Clock::time_point now);

    Clock::time_point nextTick() const { return next_; }
    bool pending() const { return pending_; }

  private:
    Clock::duration period_;
    Clock::time_point next_;
    bool pending_ = false;
};

}  // namespace trevanik::scheduler
