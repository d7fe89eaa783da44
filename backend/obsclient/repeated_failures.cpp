/*
 * Remembers the last logged switch failure and decides for each new one whether it is logged or
 * counted as held back, by program, error text and time since that log.
 */
#include "backend/obsclient/repeated_failures.h"

namespace trevanik::obsclient {

bool RepeatedFailures::sameProgram(const eventbus::ProgramPtr& target) const {
    if (!last_) return false;
    // A null target matches only a failed switch to no program.
    if (!target) return !last_->programID;
    return last_->programID == target->ID;
}

bool RepeatedFailures::mayHoldBack(const eventbus::ProgramPtr& target,
                                   Clock::time_point now) const {
    return sameProgram(target) && now - last_->loggedAt < kInterval;
}

std::optional<std::size_t> RepeatedFailures::failed(const eventbus::ProgramPtr& target,
                                                    const std::string& error,
                                                    Clock::time_point now) {
    if (sameProgram(target) && last_->error == error) {
        // Within kInterval the failure is only counted: a second and a third like failure within
        // 20 s of the log leave heldBack at 2.
        if (now - last_->loggedAt < kInterval) {
            ++last_->heldBack;
            return std::nullopt;
        }
        const std::size_t heldBack = last_->heldBack;
        last_->loggedAt = now;
        last_->heldBack = 0;
        return heldBack;
    }
    std::optional<std::string> programID;
    if (target) programID = target->ID;
    last_ = Failure{std::move(programID), error, now, 0};
    return std::size_t{0};
}

}  // namespace trevanik::obsclient
