/*
 * A token bucket: credit refills by one for each kInterval that passes, up to kBurst, and each
 * event of a new key spends one, while a repeat of the last key passes free.
 */
#include "base/pace.h"

#include <algorithm>

namespace trevanik {

void Pace::refill(Clock::time_point now) {
    // A clock that stands still or goes back adds no credit.
    if (refilledAt_ && now <= *refilledAt_) return;
    if (refilledAt_) {
        const std::chrono::duration<double> passed = now - *refilledAt_;
        const std::chrono::duration<double> interval = kInterval;
        // After 25 s with a credit of 0.5, the credit becomes min(6, 0.5 + 2.5) = 3.
        credit_ = std::min<double>(kBurst, credit_ + passed / interval);
    }
    refilledAt_ = now;
}

bool Pace::due(const std::optional<std::string>& key, Clock::time_point now) {
    if (seen_ && key == lastKey_) return true;
    seen_ = true;
    lastKey_ = key;
    if (!allows(now)) return false;
    credit_ -= 1;
    return true;
}

void Pace::toldAnyway(const std::optional<std::string>& key) {
    seen_ = true;
    lastKey_ = key;
}

bool Pace::allows(Clock::time_point now) {
    refill(now);
    return credit_ >= 1;
}

}  // namespace trevanik
