// Polling for tests that watch other threads: the condition is looked at every millisecond.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace fake_capture {

inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace fake_capture
