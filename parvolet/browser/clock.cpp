#include "parvolet/browser/clock.h"

#include <chrono>
#include <thread>

namespace parvolet::browser {

// Monotonic: pacing and the trim of the first sound batch take differences of these readings, and
// a wall clock set back (or forward) by the time service would stall the picture or burst it.
int64_t SystemClock::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           1;  // never 0, even in the first millisecond of the clock's epoch
}

void SystemClock::sleepMs(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace parvolet::browser
