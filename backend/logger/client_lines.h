// What clients can make the log hold. Their text in a line is cut short, and the lines they can
// set off at will share one budget of lines and bytes a minute, so that no mix of requests can
// flood the console or rotate the log file's history away.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace trevanik::logger {

// The most of one client-given text that a line shows.
inline constexpr std::size_t kClientTextBytes = 256;

// The text as a line shows it: whole when short, else its first kClientTextBytes (never half a
// character) followed by its full length, e.g. "abc… (204800 bytes)".
std::string clientText(std::string_view text);

struct LineBudgetLimits {
    std::size_t lines = 200;
    std::size_t bytes = 32 * 1024;
};

// One budget a minute for lines clients set off. Any thread.
class LineBudget {
  public:
    using Clock = std::chrono::steady_clock;
    // Where its time comes from; empty: the steady clock. Tests pass a clock they move.
    using Now = std::function<Clock::time_point()>;

    explicit LineBudget(LineBudgetLimits limits = {}, Now now = {});
    LineBudget(const LineBudget&) = delete;
    LineBudget& operator=(const LineBudget&) = delete;

    // True when a line of that many bytes fits into this minute's budget, which it then uses;
    // false when it is to be held back (it is counted).
    bool take(std::size_t bytes);
    // The lines held back in minutes that are over, or with all also in this one, once: the
    // caller says how many were lost.
    std::size_t heldBackToTell(bool all = false);

  private:
    void roll(Clock::time_point now);

    const LineBudgetLimits limits_;
    const Now now_;
    std::mutex mu_;
    std::optional<Clock::time_point> start_;  // of this minute
    std::size_t lines_ = 0;
    std::size_t bytes_ = 0;
    std::size_t heldBack_ = 0;  // this minute
    std::size_t toTell_ = 0;    // minutes that are over
};

}  // namespace trevanik::logger
