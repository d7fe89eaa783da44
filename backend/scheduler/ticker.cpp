/*
 * Hands out ticks and, after a late handling, skips the missed ones but leaves one pending.
 */
#include "backend/scheduler/ticker.h"

namespace trevanik::scheduler {

bool Ticker::wait(const Context& ctx) {
    if (pending_) {
        pending_ = false;
        return !ctx.cancelled();
    }
    if (ctx.waitUntil(next_)) return false;
    next_ += period_;
    return true;
}

void Ticker::handled(Clock::time_point now) {
    if (now < next_) return;
    pending_ = true;
    // With period 1s, next_ at 10s and now at 12.5s: the count is 2+1, so next_ becomes 13s.
    next_ += ((now - next_) / period_ + 1) * period_;
}

}  // namespace trevanik::scheduler
