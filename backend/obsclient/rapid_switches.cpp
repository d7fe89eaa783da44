#include "backend/obsclient/rapid_switches.h"

#include <string>
#include <utility>

namespace trevanik::obsclient {

bool RapidSwitches::logWhole(const eventbus::ProgramPtr& target, bool byCommit,
                             Clock::time_point now) {
    const auto key = target ? std::optional<std::string>(target->ID) : std::nullopt;
    if (!byCommit) {
        pace_.toldAnyway(key);
        return true;
    }
    // A retry of the switch before is always logged whole: its failures have a rule of their own.
    return pace_.due(key, now);
}

void RapidSwitches::heldBack(bool failed) {
    ++held_.switches;
    if (failed) ++held_.failed;
}

std::optional<RapidSwitches::HeldBack> RapidSwitches::toTell(Clock::time_point now, bool all) {
    if (held_.switches == 0 || (!all && !pace_.allows(now))) return std::nullopt;
    return std::exchange(held_, {});
}

}  // namespace trevanik::obsclient
