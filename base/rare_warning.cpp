/*
 * Limits a warning to one line a minute, counting every call under a lock so that each line
 * reports the calls since the last one.
 */
#include "base/rare_warning.h"

#include <utility>

namespace trevanik {

namespace {

constexpr auto kWarningInterval = std::chrono::minutes(1);

}  // namespace

bool RareWarning::due(std::size_t& times) {
    const auto now = now_ ? now_() : Clock::now();
    std::lock_guard lock(mu_);
    ++count_;
    if (last_ && now - *last_ < kWarningInterval) return false;
    last_ = now;
    times = std::exchange(count_, 0);
    return true;
}

}  // namespace trevanik
