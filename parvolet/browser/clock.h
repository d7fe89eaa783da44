// The millisecond clock and the short sleeps that pace the browser input; tests pass a clock
// that moves only when it is told to, so a run of seconds takes far less.
#pragma once

#include <cstdint>

namespace parvolet::browser {

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since the clock's epoch, truncated; never 0.
    virtual int64_t nowMs() = 0;
    virtual void sleepMs(int milliseconds) = 0;
};

// The system's monotonic clock and real sleeps.
class SystemClock : public Clock {
  public:
    int64_t nowMs() override;
    void sleepMs(int milliseconds) override;
};

}  // namespace parvolet::browser
