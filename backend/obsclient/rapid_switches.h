// Which program switches are logged whole: every one that the schedule itself makes (its tick
// reaching a program's start or end, a start, an edit by hand), and of those that clients'
// commits set off, the ones that come at a person's pace (see Pace), a retry of the switch before
// included. The lines of commits' switches that come faster (a client committing schedules that
// alternate as fast as it is answered) are held back, and the switches are told as a count. Not
// locked: the client's switch lock guards it.
#pragma once

#include <cstddef>
#include <optional>

#include "backend/eventbus/program.h"
#include "base/pace.h"

namespace trevanik::obsclient {

class RapidSwitches {
  public:
    using Clock = Pace::Clock;

    // Whether the switch to target, about to be tried, is logged whole; byCommit: a client's
    // commit set it off. Once for each attempt.
    bool logWhole(const eventbus::ProgramPtr& target, bool byCommit, Clock::time_point now);
    // A switch that was not logged whole has been tried.
    void heldBack(bool failed);

    struct HeldBack {
        std::size_t switches = 0;
        std::size_t failed = 0;
    };
    // The switches held back since the last telling, once the pace would log a switch whole
    // again (while they keep coming, every Pace::kInterval), or with all at once; none otherwise.
    std::optional<HeldBack> toTell(Clock::time_point now, bool all = false);

  private:
    Pace pace_;
    HeldBack held_;
};

}  // namespace trevanik::obsclient
