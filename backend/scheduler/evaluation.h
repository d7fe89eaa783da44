// Which program should be on air at an instant, which comes next, and how long the target has
// been running. Weekly programs are read in local wall-clock time (the TZ of the process).
#pragma once

#include <optional>
#include <vector>

#include "backend/config/config.h"
#include "backend/eventbus/events_scheduler.h"
#include "backend/scheduler/schedule.h"
#include "base/gotime.h"

namespace trevanik::scheduler {

using Programs = std::vector<ScheduledProgram>;

// The first enabled program, in file order, that is on air at t; null when none.
const ScheduledProgram* findProgramAtTime(const Programs& programs, const GoTime& t);
// The enabled program whose next start at or after t comes first; the earlier in the file wins
// a tie. Null when none.
const ScheduledProgram* findNextProgramAfter(const Programs& programs, const GoTime& t);
// The first start of a weekly program at or after t within eight local dates; zero time if none.
GoTime findNextRecurrenceAfter(const ScheduledProgram& program, const GoTime& t);
// Start and end of the program's run that is on air at now; zero time when unknown.
GoTime getProgramStartTime(const ScheduledProgram* program, const GoTime& now);
GoTime getProgramEndTime(const ScheduledProgram* program, const GoTime& now);

// The synthetic program of the configured default source; none when its name is empty.
std::optional<ScheduledProgram> defaultSourceProgram(const config::DefaultSource& source);

// The bus form of one program.
eventbus::ProgramPtr toProgram(const ScheduledProgram& program);

// What one evaluation at `now` chooses: pointers into `schedule`, or `defaultSource`.
struct Choice {
    const ScheduledProgram* target = nullptr;
    const ScheduledProgram* next = nullptr;
    Duration seek{0};
};

// One evaluation at `now`. `schedule` is null when none is loaded; `defaultSource` is null when
// none is configured.
Choice choosePrograms(const Schedule* schedule, const ScheduledProgram* defaultSource,
                      const GoTime& now);
// The same with the chosen programs in their bus form, made afresh.
eventbus::TargetProgramState evaluate(const Schedule* schedule,
                                      const ScheduledProgram* defaultSource, const GoTime& now);

}  // namespace trevanik::scheduler
