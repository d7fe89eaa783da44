#include "base/rare_warning.h"

#include <utility>

namespace trevanik {

namespace {

constexpr auto kWarningInterval = std::chrono::minutes(1);

}  // namespace

bool RareWarning::due(std::size_t& times) {
    std::lock_guard lock(mu_);
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < kWarningInterval) return false;
    last_ = now;
    times = std::exchange(count_, 0);
    return true;
}

}  // namespace trevanik
