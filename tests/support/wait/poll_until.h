// Waiting in a test for something another thread or process does: look again and again until it
// holds, up to a deadline that a busy machine never reaches when nothing is wrong, and say what
// did not happen when it does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace trevanik::testing {

// Long enough for a loaded two-core machine running a sanitizer; a passing test never waits it.
inline constexpr std::chrono::milliseconds kPollLimit = std::chrono::seconds(10);

// True once `condition` holds, false when `limit` passed first. The first looks come a
// millisecond apart, later ones at most `longestPause` apart, so a quick event is seen at once
// and a slow one costs little. For programs without GoogleTest's assertions.
inline bool pollFor(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                    std::chrono::milliseconds longestPause = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (!condition()) {
        // Looked at once more at the deadline: an event of the last pause still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, longestPause);
    }
    return true;
}

// pollFor as an assertion: ASSERT_TRUE(pollUntil(...)) names what did not happen in time.
inline ::testing::AssertionResult pollUntil(const std::function<bool()>& condition,
                                            std::chrono::milliseconds limit = kPollLimit,
                                            std::string_view what = "the awaited condition") {
    if (pollFor(condition, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << what << " did not come within " << limit.count() << " ms";
}

// A "nothing more happens" check: `condition` holds at every look during the whole `window`.
// Never the only check of a behaviour: it shows nothing on a machine too slow to do the wrong
// thing within the window.
inline ::testing::AssertionResult holdsThroughout(std::chrono::milliseconds window,
                                                  const std::function<bool()>& condition,
                                                  std::string_view what = "the condition") {
    const auto end = std::chrono::steady_clock::now() + window;
    do {
        if (!condition()) {
            return ::testing::AssertionFailure()
                   << what << " stopped holding within " << window.count() << " ms";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
    return condition() ? ::testing::AssertionSuccess()
                       : ::testing::AssertionFailure()
                             << what << " stopped holding within " << window.count() << " ms";
}

}  // namespace trevanik::testing
