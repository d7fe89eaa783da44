#include "parvolet/browser/clock.h"

#include <chrono>
#include <thread>

namespace parvolet::browser {

int64_t SystemClock::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void SystemClock::sleepMs(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace parvolet::browser
