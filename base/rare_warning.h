// A warning that outside clients can set off many times a second: written at most once a minute,
// with how often it happened meanwhile, so a flood cannot flood the log too. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace trevanik {

class RareWarning {
  public:
    using Clock = std::chrono::steady_clock;
    // Where its time comes from; empty: the steady clock. Tests pass a clock they move.
    using Now = std::function<Clock::time_point()>;

    explicit RareWarning(Now now = {}) : now_(std::move(now)) {}
    RareWarning(const RareWarning&) = delete;
    RareWarning& operator=(const RareWarning&) = delete;

    // True when the line is due; times is then how often it happened since the last line, this
    // time included.
    bool due(std::size_t& times);

  private:
    const Now now_;
    std::mutex mu_;
    std::optional<Clock::time_point> last_;
    std::size_t count_ = 0;
};

}  // namespace trevanik
