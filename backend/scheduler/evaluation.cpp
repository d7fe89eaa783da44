#include "backend/scheduler/evaluation.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace trevanik::scheduler {

namespace {

constexpr Duration kDay = std::chrono::hours(24);

// A local calendar date, as days since 1970-01-01.
using LocalDate = std::int64_t;

LocalDate localDateOf(const GoTime& t) {
    const CivilTime c = t.local().civil();
    return daysFromCivil(c.year, c.month, c.day);
}

std::string dateText(LocalDate d) {
    int y = 0, m = 0, day = 0;
    civilFromDays(d, y, m, day);
    return fmt::format("{:04d}-{:02d}-{:02d}", y, m, day);
}

int weekdayOf(LocalDate d) {
    const std::int64_t wd = (d + 4) % 7;  // 1970-01-01 was a Thursday
    return static_cast<int>(wd < 0 ? wd + 7 : wd);
}

bool runsOn(const ScheduledProgram& p, LocalDate d) {
    const Recurrence& r = p.Timing.Recurrence;
    if ((r.Weekdays & (1u << weekdayOf(d))) == 0) return false;
    const std::string text = dateText(d);
    if (!r.StartRecur.empty() && text < r.StartRecur) return false;
    if (!r.EndRecur.empty() && text > r.EndRecur) return false;
    return true;
}

// The date at the clock reading (in its own written offset) of a file time, in local time.
GoTime atClock(LocalDate d, const GoTime& fileTime) {
    const CivilTime clock = fileTime.civil();
    CivilTime c;
    civilFromDays(d, c.year, c.month, c.day);
    c.hour = clock.hour;
    c.minute = clock.minute;
    c.second = clock.second;
    return GoTime::fromLocal(c);
}

struct Occurrence {
    GoTime start, end;
    bool contains(const GoTime& t) const { return start <= t && t < end; }
    bool empty() const { return end <= start; }
};

// Seconds since midnight of a file time's clock reading, in the offset written with it.
int clockSeconds(const GoTime& fileTime) {
    const CivilTime c = fileTime.civil();
    return c.hour * 3600 + c.minute * 60 + c.second;
}

// The end of date d's run when it ends on the next date: the next date's end clock, 24 hours
// after d's but where the clock changes between them, and no later after the start than the
// clocks are apart plus a day, which comes first when the clock goes back in the run.
GoTime endOnNextDate(const ScheduledProgram& p, LocalDate d) {
    const Duration written =
        std::chrono::seconds(clockSeconds(p.Timing.End) - clockSeconds(p.Timing.Start)) + kDay;
    return std::min(atClock(d + 1, p.Timing.End), atClock(d, p.Timing.Start).add(written));
}

// Needs both "start" and "end". Whether the run goes over midnight is decided on the clocks as
// written: on a daylight-saving day both may stand for one instant, and a one-hour program must
// not then last a day. A run that the clock skips whole (both clocks in the gap) is empty.
Occurrence occurrenceOn(const ScheduledProgram& p, LocalDate d) {
    Occurrence o{atClock(d, p.Timing.Start), atClock(d, p.Timing.End)};
    // Over midnight, or a whole day for equal clocks.
    if (clockSeconds(p.Timing.End) <= clockSeconds(p.Timing.Start)) o.end = endOnNextDate(p, d);
    return o;
}

bool hasTimes(const ScheduledProgram& p) {
    return !p.Timing.Start.isZero() && !p.Timing.End.isZero();
}

// The local date of the weekly run on air at now: today's when it contains now, else yesterday's.
LocalDate runDate(const ScheduledProgram& p, const GoTime& now) {
    const LocalDate today = localDateOf(now);
    if (hasTimes(p) && runsOn(p, today) && occurrenceOn(p, today).contains(now)) return today;
    return today - 1;
}

bool isDefaultSource(const ScheduledProgram& p) {
    return p.ID == eventbus::kDefaultSourceID;
}

}  // namespace

const ScheduledProgram* findProgramAtTime(const Programs& programs, const GoTime& t) {
    const LocalDate today = localDateOf(t);
    for (const auto& p : programs) {
        if (!p.Enabled || !hasTimes(p)) continue;
        if (p.Timing.IsRecurring) {
            for (LocalDate d : {today, today - 1}) {
                if (runsOn(p, d) && occurrenceOn(p, d).contains(t)) return &p;
            }
        } else if (p.Timing.Start <= t && t < p.Timing.End) {
            return &p;
        }
    }
    return nullptr;
}

GoTime findNextRecurrenceAfter(const ScheduledProgram& p, const GoTime& t) {
    if (p.Timing.Start.isZero()) return {};
    const LocalDate first = localDateOf(t);
    for (LocalDate d = first; d <= first + 7; ++d) {
        if (!runsOn(p, d)) continue;
        GoTime start = atClock(d, p.Timing.Start);
        // A run that the clock skips whole never goes on air, so it does not come next either.
        if (start < t || (hasTimes(p) && occurrenceOn(p, d).empty())) continue;
        return start;
    }
    return {};
}

const ScheduledProgram* findNextProgramAfter(const Programs& programs, const GoTime& t) {
    const ScheduledProgram* best = nullptr;
    GoTime bestStart;
    for (const auto& p : programs) {
        if (!p.Enabled) continue;
        GoTime candidate;
        if (p.Timing.IsRecurring) {
            candidate = findNextRecurrenceAfter(p, t);
        } else if (!p.Timing.Start.isZero() && p.Timing.Start >= t) {
            candidate = p.Timing.Start;
        }
        if (candidate.isZero()) continue;
        if (best == nullptr || candidate < bestStart) {
            best = &p;
            bestStart = candidate;
        }
    }
    return best;
}

GoTime getProgramStartTime(const ScheduledProgram* p, const GoTime& now) {
    if (p == nullptr || p->Timing.Start.isZero()) return {};
    if (!p->Timing.IsRecurring) return p->Timing.Start;
    return atClock(runDate(*p, now), p->Timing.Start);
}

GoTime getProgramEndTime(const ScheduledProgram* p, const GoTime& now) {
    if (p == nullptr || p->Timing.Start.isZero() || p->Timing.End.isZero()) return {};
    if (!p->Timing.IsRecurring) return p->Timing.End;
    // Whether the end is on the next date is decided on the file's instants as written, dates
    // and offsets included, not on the clock readings that decide the run on air. The two agree
    // for times that share one date, as the console writes them; times written by hand on other
    // dates are taken as written.
    const LocalDate d = runDate(*p, now);
    if (p->Timing.End <= p->Timing.Start) return endOnNextDate(*p, d);
    return atClock(d, p->Timing.End);
}

std::optional<ScheduledProgram> defaultSourceProgram(const config::DefaultSource& source) {
    if (source.Name.empty()) return std::nullopt;
    ScheduledProgram p;
    p.ID = eventbus::kDefaultSourceID;
    p.Title = eventbus::kDefaultSourceTitle;
    p.Enabled = true;
    p.Source.Name = source.Name;
    p.Source.InputKind = source.InputKind;
    p.Source.URI = source.URI;
    if (source.InputSettings.is_object()) p.Source.InputSettings = source.InputSettings;
    if (source.Transform.is_object()) p.Source.Transform = source.Transform;
    return p;
}

eventbus::ProgramPtr toProgram(const ScheduledProgram& p) {
    auto out = std::make_shared<eventbus::Program>();
    out->ID = p.ID;
    out->Title = p.Title;
    out->SourceName = p.Source.Name;
    out->InputKind = p.Source.InputKind;
    out->URI = p.Source.URI;
    out->InputSettings = p.Source.InputSettings;
    out->Transform = p.Source.Transform;
    out->Start = p.Timing.Start;
    out->End = p.Timing.End;
    return out;
}

Choice choosePrograms(const Schedule* schedule, const ScheduledProgram* defaultSource,
                      const GoTime& now) {
    Choice c;
    c.target = schedule ? findProgramAtTime(schedule->Programs, now) : nullptr;
    if (c.target == nullptr) c.target = defaultSource;

    if (schedule != nullptr) {
        GoTime searchFrom = now;
        if (c.target != nullptr && !isDefaultSource(*c.target))
            searchFrom = getProgramEndTime(c.target, now);
        if (!searchFrom.isZero()) c.next = findNextProgramAfter(schedule->Programs, searchFrom);
    }

    if (c.target != nullptr && !isDefaultSource(*c.target)) {
        const GoTime start = getProgramStartTime(c.target, now);
        if (now > start) c.seek = sub(now, start);
    }
    return c;
}

eventbus::TargetProgramState evaluate(const Schedule* schedule,
                                      const ScheduledProgram* defaultSource, const GoTime& now) {
    const Choice c = choosePrograms(schedule, defaultSource, now);
    eventbus::TargetProgramState state;
    state.Timestamp = now;
    if (c.target != nullptr) state.TargetProgram = toProgram(*c.target);
    if (c.next != nullptr) state.NextProgram = toProgram(*c.next);
    state.SeekOffset = c.seek;
    return state;
}

}  // namespace trevanik::scheduler
