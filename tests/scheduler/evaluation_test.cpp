/*
 * Checks the scheduler's evaluation: given a schedule, an optional default-source program and an
 * instant, evaluate yields the program on air, the next program and how far into its run the
 * instant lies. The cases are parameter tables, with one-off programs at fixed instants and weekly
 * programs whose clocks are read in the local zone. The Evaluation fixture sets TZ to Berlin,
 * while the daylight-saving tables name a zone per case through LocalZone. A sweep then
 * cross-checks findProgramAtTime, the run bounds and findNextRecurrenceAfter against one another
 * around each clock change.
 */
#include "backend/scheduler/evaluation.h"

#include <stdlib.h>

#include <ctime>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/time_zone/local_zone.h"

namespace trevanik::scheduler {
namespace {

using namespace std::chrono_literals;

// A string that fails to parse records a non-fatal failure and gives a zero GoTime, so the case
// goes on and fails on its comparisons rather than crashing.
GoTime at(const std::string& rfc3339) {
    Result<GoTime> t = parseRFC3339(rfc3339);
    EXPECT_TRUE(t.ok()) << rfc3339;
    return t.ok() ? *t : GoTime();
}

// An empty start or end leaves that Timing field at its default zero time; WithoutEndOnlyNext uses
// this for a program that has a start but no end.
ScheduledProgram oneOff(const std::string& id, const std::string& start, const std::string& end) {
    ScheduledProgram p;
    p.ID = id;
    p.Title = "title " + id;
    p.Enabled = true;
    if (!start.empty()) p.Timing.Start = at(start);
    if (!end.empty()) p.Timing.End = at(end);
    return p;
}

// A weekly program with "start" and "end" as written.
ScheduledProgram weeklyDated(const std::string& id, const std::string& start,
                             const std::string& end, std::vector<std::string> days) {
    // Enabled and Title come from oneOff. Weekdays is derived from the day names, and the tables
    // use "tue", "TUE" and "MON" alike with all of them expected to run.
    ScheduledProgram p = oneOff(id, start, end);
    p.Timing.IsRecurring = true;
    p.Timing.Recurrence.DaysOfWeek = std::move(days);
    p.Timing.Recurrence.Weekdays = weekdaySet(p.Timing.Recurrence.DaysOfWeek);
    return p;
}

// Clocks as the browser writes them: both on one template date, read in the written offset.
ScheduledProgram weekly(const std::string& id, const std::string& startClock,
                        const std::string& endClock, std::vector<std::string> days,
                        std::string startRecur = "", std::string endRecur = "") {
    // StartRecur and EndRecur stay empty unless given, and the tables treat empty as no bound.
    ScheduledProgram p = weeklyDated(id, "1970-01-01T" + startClock + "Z",
                                     "1970-01-01T" + endClock + "Z", std::move(days));
    p.Timing.Recurrence.StartRecur = std::move(startRecur);
    p.Timing.Recurrence.EndRecur = std::move(endRecur);
    return p;
}

// The program is taken by value, so the shared constants stay enabled.
ScheduledProgram disabled(ScheduledProgram p) {
    p.Enabled = false;
    return p;
}

// An empty `target` or `next` means none is expected, and `withDefaultSource` decides whether the
// standby program is passed to evaluate.
struct Case {
    const char* name;
    std::vector<ScheduledProgram> programs;
    bool withDefaultSource;
    const char* now;  // local time in Europe/Berlin, with its offset
    const char* target;
    const char* next;
    Duration seek;
};

// Test names instead of raw bytes in listings.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// 2024-05-06 is a Monday. Berlin is +02:00 in summer and +01:00 in winter; clocks went forward
// on 2024-03-31 at 02:00 and back on 2024-10-27 at 03:00.
const ScheduledProgram kMon10 =
    oneOff("mon10", "2024-05-06T10:00:00+02:00", "2024-05-06T11:00:00+02:00");
// kMon11 follows kMon10 without a gap, so it is next in BackToBack. Under a program running until
// 12:00 it is not next, because the search starts from the target's end and 11:00 is already past.
const ScheduledProgram kMon11 =
    oneOff("mon11", "2024-05-06T11:00:00+02:00", "2024-05-06T12:00:00+02:00");
// The Tuesday hours of this run belong to Monday: at Tuesday 01:00 it is on air with a seek of 3 h
// from Monday 22:00, and at Tuesday 23:00 it is off air.
const ScheduledProgram kLateMon = weekly("lateMon", "22:00:00", "02:00:00", {"MON"});
const ScheduledProgram kTue9 = weekly("tue9", "09:00:00", "10:00:00", {"tue"});

// Written by hand with dates of their own. On air their clocks count; where the next program is
// searched from, the file's instants decide whether the end moves a day.
// Clocks over midnight, but "end" is after "start": the end stays on the run's date, 02:00.
const ScheduledProgram kEndDatedLater =
    weeklyDated("endDatedLater", "2024-05-06T22:00:00+02:00", "2024-05-07T02:00:00+02:00", {"MON"});
// Clocks within one day, but "end" is before "start": the end moves to the next day, 11:00.
const ScheduledProgram kEndDatedEarlier = weeklyDated(
    "endDatedEarlier", "2024-05-07T10:00:00+02:00", "2024-05-06T11:00:00+02:00", {"MON"});

// Seeks are elapsed time from the run's start: 10:59:59.5 minus 10:00 is 59 min 59.5 s, and equal
// clocks of 10:00 run Monday to Tuesday 10:00, giving 23 h 59 min at 09:59. A run is off air at
// its end instant. A next run is only reported close enough ahead: StartRecur 13 May puts the
// Monday run a week away and it is found, while 14 May pushes it to 20 May, two weeks away, and it
// is not.
const std::vector<Case> kCases = {
    {"OnAirFromItsStart", {kMon10}, false, "2024-05-06T10:00:00+02:00", "mon10", "", 0s},
    {"SeekCountsFromTheStart",
     {kMon10},
     false,
     "2024-05-06T10:59:59.5+02:00",
     "mon10",
     "",
     59min + 59500ms},
    {"OffAirAtItsEnd", {kMon10}, false, "2024-05-06T11:00:00+02:00", "", "", 0s},
    {"EarlierInTheFileWinsATie",
     {oneOff("wide", "2024-05-06T09:00:00+02:00", "2024-05-06T12:00:00+02:00"), kMon10},
     false,
     "2024-05-06T10:30:00+02:00",
     "wide",
     "",
     90min},
    {"DisabledNeverOnAirNorNext",
     {disabled(kMon10), disabled(kMon11)},
     false,
     "2024-05-06T10:30:00+02:00",
     "",
     "",
     0s},
    {"BackToBack", {kMon10, kMon11}, false, "2024-05-06T10:30:00+02:00", "mon10", "mon11", 30min},
    {"WeeklyBeforeMidnight",
     {kLateMon, kTue9},
     false,
     "2024-05-06T23:00:00+02:00",
     "lateMon",
     "tue9",
     1h},
    {"WeeklyAfterMidnightIsTheMondayRun",
     {kLateMon, kTue9},
     false,
     "2024-05-07T01:00:00+02:00",
     "lateMon",
     "tue9",
     3h},
    {"WeeklyNotOnOtherDays", {kLateMon}, false, "2024-05-07T23:00:00+02:00", "", "lateMon", 0s},
    {"EndRecurOnTheRunDateStillRuns",
     {weekly("w", "22:00:00", "02:00:00", {"MON"}, "", "2024-05-06")},
     false,
     "2024-05-07T01:00:00+02:00",
     "w",
     "",
     3h},
    {"StartRecurAfterTheRunDate",
     {weekly("w", "22:00:00", "02:00:00", {"MON"}, "2024-05-07")},
     false,
     "2024-05-07T01:00:00+02:00",
     "",
     "w",
     0s},
    {"EqualClocksLastADay",
     {weekly("day", "10:00:00", "10:00:00", {"MON"})},
     false,
     "2024-05-07T09:59:00+02:00",
     "day",
     "day",
     23h + 59min},
    {"EqualClocksEndAfterADay",
     {weekly("day", "10:00:00", "10:00:00", {"MON"})},
     false,
     "2024-05-07T10:00:00+02:00",
     "",
     "day",
     0s},
    {"NoKnownDaysNeverRuns",
     {weekly("none", "00:00:00", "00:00:00", {"Funday"}),
      weekly("empty", "00:00:00", "00:00:00", {})},
     false,
     "2024-05-06T12:00:00+02:00",
     "",
     "",
     0s},
    {"WithoutEndOnlyNext",
     {oneOff("open", "2024-05-06T10:00:00+02:00", "")},
     false,
     "2024-05-06T09:00:00+02:00",
     "",
     "open",
     0s},
    {"DefaultSourceWhenNothingIsOn",
     {kMon10},
     true,
     "2024-05-06T09:00:00+02:00",
     "default-source",
     "mon10",
     0s},
    {"AProgramOnAirBeatsTheDefaultSource",
     {kMon10},
     true,
     "2024-05-06T10:00:00+02:00",
     "mon10",
     "",
     0s},
    {"NextMoreThanAWeekAwayIsNotNext",
     {weekly("later", "09:00:00", "10:00:00", {"MON"}, "2024-05-14")},
     false,
     "2024-05-06T12:00:00+02:00",
     "",
     "",
     0s},
    {"NextWithinEightDates",
     {weekly("soon", "09:00:00", "10:00:00", {"MON"}, "2024-05-13")},
     false,
     "2024-05-06T12:00:00+02:00",
     "",
     "soon",
     0s},
    {"EqualNextStartsEarlierInFile",
     {weekly("x", "09:00:00", "10:00:00", {"TUE"}), kTue9},
     false,
     "2024-05-06T12:00:00+02:00",
     "",
     "x",
     0s},
    {"NextSearchedFromTheTargetsEnd",
     {oneOff("long", "2024-05-06T08:00:00+02:00", "2024-05-06T12:00:00+02:00"), kMon11},
     false,
     "2024-05-06T10:00:00+02:00",
     "long",
     "",
     2h},
    // Searched from Monday 02:00, not Tuesday 02:00: its own start at 22:00 comes first.
    {"WeeklyEndDatedLaterStaysOnTheRunDate",
     {kEndDatedLater, kTue9},
     false,
     "2024-05-06T23:00:00+02:00",
     "endDatedLater",
     "endDatedLater",
     1h},
    {"WeeklyEndDatedLaterAfterMidnightIsTheMondayRun",
     {kEndDatedLater, kTue9},
     false,
     "2024-05-07T01:00:00+02:00",
     "endDatedLater",
     "endDatedLater",
     3h},
    // Searched from Tuesday 11:00, not Monday 11:00: Tuesday's 09:00 is passed by then.
    {"WeeklyEndDatedEarlierMovesADay",
     {kEndDatedEarlier, kTue9},
     false,
     "2024-05-06T10:30:00+02:00",
     "endDatedEarlier",
     "endDatedEarlier",
     30min},
    {"WeeklyEndDatedEarlierIsOffAirAtItsEndClock",
     {kEndDatedEarlier, kTue9},
     false,
     "2024-05-06T11:00:00+02:00",
     "",
     "tue9",
     0s},
    {"SeekSaturates",
     {oneOff("ancient", "0002-01-01T00:00:00Z", "9999-01-01T00:00:00Z")},
     false,
     "2024-05-06T10:00:00+02:00",
     "ancient",
     "",
     Duration::max()},
    // Clocks went forward at 02:00: from 01:00 CET to 03:30 CEST only 1.5 hours passed.
    {"SpringForwardSeekIsElapsedTime",
     {weekly("night", "01:00:00", "04:00:00", {"SUN"})},
     false,
     "2024-03-31T03:30:00+02:00",
     "night",
     "night",
     90min},
    // A start clock that the clock skips means the moment it jumps, 03:00.
    {"StartInTheSkippedHour",
     {weekly("gap", "02:30:00", "05:00:00", {"SUN"})},
     false,
     "2024-03-31T04:00:00+02:00",
     "gap",
     "gap",
     1h},
    // Clocks went back at 03:00: Saturday 23:00 CEST to Sunday 02:30 CET is 4.5 hours. An end
    // clock at or before the start clock ends 24 hours after that day's end clock, which on this
    // night is 03:00 CET rather than 04:00.
    {"FallBackOverMidnight",
     {weekly("sat", "23:00:00", "04:00:00", {"SAT"})},
     false,
     "2024-10-27T02:30:00+01:00",
     "sat",
     "sat",
     4h + 30min},
    {"FallBackRunEndsADayOfDurationLater",
     {weekly("sat", "23:00:00", "04:00:00", {"SAT"})},
     false,
     "2024-10-27T03:00:00+01:00",
     "",
     "sat",
     0s},
};

// A configured default source whose transform is not an object, so it counts as none.
config::DefaultSource standby() {
    // Only Transform is unusable here. The other fields reappear on the default-source program, as
    // DefaultSourceProgramCarriesTheConfiguredSource checks.
    config::DefaultSource configured;
    configured.Name = "standby";
    configured.InputKind = "image_source";
    configured.URI = "/img/standby.png";
    configured.InputSettings = {{"file", "/img/standby.png"}};
    configured.Transform = "not an object";
    return configured;
}

// TZ is set before each case, and tzset makes the C library reread it, so weekly clocks and local
// offsets follow Berlin's rules.
class Evaluation : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
};

// The fallback is built for every case but passed only when withDefaultSource is set. It must
// exist, since standby has a name, kind and URI.
TEST_P(Evaluation, TargetNextAndSeek) {
    const Case& c = GetParam();
    Schedule schedule;
    schedule.Programs = c.programs;
    std::optional<ScheduledProgram> fallback = defaultSourceProgram(standby());
    ASSERT_TRUE(fallback.has_value());

    eventbus::TargetProgramState state =
        evaluate(&schedule, c.withDefaultSource ? &*fallback : nullptr, at(c.now));

    // Timestamp echoes the instant evaluated, unchanged.
    EXPECT_EQ(state.Timestamp, at(c.now));
    // IDs are compared rather than pointers, with an empty string standing for no program.
    EXPECT_EQ(state.TargetProgram ? state.TargetProgram->ID : "", c.target);
    EXPECT_EQ(state.NextProgram ? state.NextProgram->ID : "", c.next);
    // durationString prints the offset on failure. SeekSaturates expects Duration::max, because
    // the time elapsed since year 2 does not fit in Duration.
    EXPECT_EQ(state.SeekOffset, c.seek) << durationString(state.SeekOffset);
}

// Each instance is named after its case, and PrintTo above keeps listings to that name.
INSTANTIATE_TEST_SUITE_P(Cases, Evaluation, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike Case, each row names its zone and also checks the run's end.
struct DaylightSavingCase {
    const char* name;
    const char* zone;
    std::vector<ScheduledProgram> programs;
    const char* now;
    const char* target;
    const char* end;  // the target's run ends then, and the next program is searched from there
    const char* next;
    Duration seek;
};

void PrintTo(const DaylightSavingCase& c, std::ostream* os) {
    *os << c.name;
}

// In 2026 Berlin's clocks skip 02:00-03:00 on Sunday 29 March and show 02:00-03:00 twice on
// Sunday 25 October. Santiago's skip the first hour of Sunday 6 September (23:59:59 -04:00 to
// 01:00:00 -03:00) and show Saturday 4 April's last hour twice (24:00 -03:00 is 23:00 -04:00).
const ScheduledProgram kGapInside = weekly("gapInside", "01:00:00", "04:00:00", {"SUN"});
// 02:30 does not exist on Berlin's spring Sunday, so this run starts at the 03:00 jump and ends at
// 03:30, half an hour long.
const ScheduledProgram kSpringHour = weekly("springHour", "02:30:00", "03:30:00", {"SUN"});
// The whole run lies in the skipped hour, so on that Sunday it neither goes on air nor counts as
// next.
const ScheduledProgram kSkipped = weekly("skipped", "02:00:00", "03:00:00", {"SUN"});
// Its end clock falls in the gap, so the run ends at the 03:00 jump: from 01:30 to 01:59:59 is a
// seek of 29 min 59 s.
const ScheduledProgram kEndInGap = weekly("endInGap", "01:30:00", "02:30:00", {"SUN"});
const ScheduledProgram kThree = weekly("three", "03:00:00", "04:00:00", {"SUN"});
const ScheduledProgram kAfterGap = weekly("after", "05:00:00", "06:00:00", {"SUN"});
// Saturday 23:00 +01:00 is 22:00Z and Sunday 03:00 +02:00 is 01:00Z, so at the jump the seek is 3
// h, and the run ends at 03:30 on the clock.
const ScheduledProgram kIntoGap = weekly("intoGap", "23:00:00", "03:30:00", {"SAT"});
const ScheduledProgram kSundayNight = weekly("sundayNight", "22:00:00", "01:30:00", {"SUN"});
// Equal clocks mean a day long, but Sunday 02:30 is skipped, so the run ends at the jump. Saturday
// 01:30Z to Sunday 00:59:59Z gives 23 h 29 min 59 s.
const ScheduledProgram kDayToGap = weekly("dayToGap", "02:30:00", "02:30:00", {"SAT"});
// 02:30 happens twice on the autumn Sunday and the first showing counts: 00:30Z to 02:45 +01:00
// (01:45Z) is 1 h 15 min, ending at 03:30 +01:00.
const ScheduledProgram kAutumnHour = weekly("autumnHour", "02:30:00", "03:30:00", {"SUN"});
// Its 02:30 end is the first showing, 02:30 +02:00, so at the second 02:15 (+01:00) it is already
// over.
const ScheduledProgram kEndTwice = weekly("endTwice", "01:00:00", "02:30:00", {"SUN"});

// Santiago skips 00:00 to 01:00 on 6 September, so this run starts at the jump, 01:00 -03:00, with
// a seek of 0.
const ScheduledProgram kMidnightGapStart = weekly("gapStart", "00:30:00", "01:30:00", {"SUN"});
const ScheduledProgram kFirstHour = weekly("firstHour", "00:00:00", "01:00:00", {"SUN"});
const ScheduledProgram kSundayTwo = weekly("two", "02:00:00", "03:00:00", {"SUN"});
const ScheduledProgram kIntoMidnightGap = weekly("intoGap", "23:30:00", "00:30:00", {"SAT"});
// A whole Saturday that ends at a midnight which never comes: it ends at the jump, 01:00 -03:00,
// one second after 23:59:59 -04:00.
const ScheduledProgram kWholeSaturday = weekly("wholeDay", "00:00:00", "00:00:00", {"SAT"});
// 23:15 to 23:45 on the first showing of the repeated hour (-03:00). During the second showing
// (-04:00) the run is over.
const ScheduledProgram kLastHourPart = weekly("lastHour", "23:15:00", "23:45:00", {"SAT"});
const ScheduledProgram kIntoLastHour = weekly("overMidnight", "23:30:00", "00:30:00", {"SAT"});

constexpr const char* kBerlin = "Europe/Berlin";
constexpr const char* kSantiago = "America/Santiago";

// Each `end` is the instant the target's run ends, printed in the local offset, or empty when
// nothing is on air.
const std::vector<DaylightSavingCase> kDaylightSavingCases = {
    {"GapInsideSeekIsElapsedTime",
     kBerlin,
     {kGapInside},
     "2026-03-29T03:30:00+02:00",
     "gapInside",
     "2026-03-29T04:00:00+02:00",
     "gapInside",
     90min},
    {"StartInTheGapRunsFromTheJump",
     kBerlin,
     {kSpringHour},
     "2026-03-29T03:00:00+02:00",
     "springHour",
     "2026-03-29T03:30:00+02:00",
     "springHour",
     0s},
    {"StartInTheGapEndsAtItsEndClock",
     kBerlin,
     {kSpringHour},
     "2026-03-29T03:30:00+02:00",
     "",
     "",
     "springHour",
     0s},
    {"StartInTheGapIsOffAirNextMorning",
     kBerlin,
     {kSpringHour},
     "2026-03-30T02:00:00+02:00",
     "",
     "",
     "springHour",
     0s},
    {"SkippedWholeIsNeitherNextNorOnAir",
     kBerlin,
     {kSkipped, kAfterGap},
     "2026-03-29T01:30:00+01:00",
     "",
     "",
     "after",
     0s},
    {"SkippedWholeIsNotOnAfterTheJump",
     kBerlin,
     {kSkipped},
     "2026-03-29T03:00:00+02:00",
     "",
     "",
     "skipped",
     0s},
    {"EndInTheGapEndsAtTheJump",
     kBerlin,
     {kEndInGap, kThree},
     "2026-03-29T01:59:59+01:00",
     "endInGap",
     "2026-03-29T03:00:00+02:00",
     "three",
     29min + 59s},
    {"OverMidnightEndsAtItsEndClockAcrossTheGap",
     kBerlin,
     {kIntoGap},
     "2026-03-29T03:00:00+02:00",
     "intoGap",
     "2026-03-29T03:30:00+02:00",
     "intoGap",
     3h},
    {"OverMidnightIsOffAfterItsEndClock",
     kBerlin,
     {kIntoGap},
     "2026-03-29T03:45:00+02:00",
     "",
     "",
     "intoGap",
     0s},
    {"OverMidnightAfterTheGapDayIsNotLengthened",
     kBerlin,
     {kSundayNight},
     "2026-03-30T01:00:00+02:00",
     "sundayNight",
     "2026-03-30T01:30:00+02:00",
     "sundayNight",
     3h},
    {"OverMidnightAfterTheGapDayEndsOnTime",
     kBerlin,
     {kSundayNight},
     "2026-03-30T01:45:00+02:00",
     "",
     "",
     "sundayNight",
     0s},
    {"EqualClocksLastUntilTheJump",
     kBerlin,
     {kDayToGap},
     "2026-03-29T01:59:59+01:00",
     "dayToGap",
     "2026-03-29T03:00:00+02:00",
     "dayToGap",
     23h + 29min + 59s},
    {"EqualClocksEndAtTheJump",
     kBerlin,
     {kDayToGap},
     "2026-03-29T03:00:00+02:00",
     "",
     "",
     "dayToGap",
     0s},
    {"StartInTheRepeatedHourIsItsFirstShowing",
     kBerlin,
     {kAutumnHour},
     "2026-10-25T02:45:00+01:00",
     "autumnHour",
     "2026-10-25T03:30:00+01:00",
     "autumnHour",
     1h + 15min},
    {"EndInTheRepeatedHourIsItsFirstShowing",
     kBerlin,
     {kEndTwice},
     "2026-10-25T02:15:00+01:00",
     "",
     "",
     "endTwice",
     0s},
    {"BeforeItsFirstShowingTheEndIsStillAhead",
     kBerlin,
     {kEndTwice},
     "2026-10-25T02:15:00+02:00",
     "endTwice",
     "2026-10-25T02:30:00+02:00",
     "endTwice",
     1h + 15min},

    {"MidnightGapStartRunsFromTheJump",
     kSantiago,
     {kMidnightGapStart},
     "2026-09-06T01:00:00-03:00",
     "gapStart",
     "2026-09-06T01:30:00-03:00",
     "gapStart",
     0s},
    {"MidnightGapStartEndsAtItsEndClock",
     kSantiago,
     {kMidnightGapStart},
     "2026-09-06T01:30:00-03:00",
     "",
     "",
     "gapStart",
     0s},
    {"MidnightGapSkippedWholeIsNotNext",
     kSantiago,
     {kFirstHour, kSundayTwo},
     "2026-09-05T23:30:00-04:00",
     "",
     "",
     "two",
     0s},
    {"MidnightGapSkippedWholeIsNotOn",
     kSantiago,
     {kFirstHour},
     "2026-09-06T01:00:00-03:00",
     "",
     "",
     "firstHour",
     0s},
    {"OverMidnightIntoTheMidnightGap",
     kSantiago,
     {kIntoMidnightGap},
     "2026-09-05T23:45:00-04:00",
     "intoGap",
     "2026-09-06T01:00:00-03:00",
     "intoGap",
     15min},
    {"OverMidnightIntoTheMidnightGapEndsAtTheJump",
     kSantiago,
     {kIntoMidnightGap},
     "2026-09-06T01:00:00-03:00",
     "",
     "",
     "intoGap",
     0s},
    {"EqualClocksUntilTheMidnightGap",
     kSantiago,
     {kWholeSaturday},
     "2026-09-05T23:59:59-04:00",
     "wholeDay",
     "2026-09-06T01:00:00-03:00",
     "wholeDay",
     23h + 59min + 59s},
    {"RepeatedLastHourFirstShowing",
     kSantiago,
     {kLastHourPart},
     "2026-04-04T23:30:00-03:00",
     "lastHour",
     "2026-04-04T23:45:00-03:00",
     "lastHour",
     15min},
    {"RepeatedLastHourSecondShowingIsOff",
     kSantiago,
     {kLastHourPart},
     "2026-04-04T23:30:00-04:00",
     "",
     "",
     "lastHour",
     0s},
    // From the first 23:30 one hour on is the second 23:30, before the clock reads 00:30.
    {"OverMidnightIntoTheRepeatedHourLastsItsLength",
     kSantiago,
     {kIntoLastHour},
     "2026-04-04T23:20:00-04:00",
     "overMidnight",
     "2026-04-04T23:30:00-04:00",
     "overMidnight",
     50min},
};

class DaylightSaving : public ::testing::TestWithParam<DaylightSavingCase> {};

// The zone is set through LocalZone before any time is parsed, so `now` and the run bounds are
// read under that zone's rules.
TEST_P(DaylightSaving, TargetItsEndNextAndSeek) {
    const DaylightSavingCase& c = GetParam();
    trevanik::testing::LocalZone zone(c.zone);
    Schedule schedule;
    schedule.Programs = c.programs;
    const GoTime now = at(c.now);

    eventbus::TargetProgramState state = evaluate(&schedule, nullptr, now);

    EXPECT_EQ(state.TargetProgram ? state.TargetProgram->ID : "", c.target);
    // The target is looked up again directly, because getProgramEndTime takes the program itself.
    // With no target it gets null and returns a zero time, which the table writes as "".
    const ScheduledProgram* target = findProgramAtTime(schedule.Programs, now);
    const GoTime end = getProgramEndTime(target, now);
    // local() makes the printed offset match the table's, for example +01:00 after Berlin's autumn
    // change.
    EXPECT_EQ(end.isZero() ? "" : formatRFC3339Nano(end.local()), c.end);
    EXPECT_EQ(state.NextProgram ? state.NextProgram->ID : "", c.next);
    EXPECT_EQ(state.SeekOffset, c.seek) << durationString(state.SeekOffset);
}

INSTANTIATE_TEST_SUITE_P(Cases, DaylightSaving, ::testing::ValuesIn(kDaylightSavingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every program of the table, alone, through the days around each change, every five minutes:
// a run on air has its bounds around now, ends where it said it would, and every start that the
// next-program look-up announces goes on air.
TEST(DaylightSavingSweep, LookUpsAgreeWithEvaluation) {
    // Each window starts the day before a change, and 72 h covers the change with a day on each
    // side.
    struct Window {
        const char* zone;
        const char* from;
    };
    const Window windows[] = {{kBerlin, "2026-03-28T00:00:00+01:00"},
                              {kBerlin, "2026-10-24T00:00:00+02:00"},
                              {kSantiago, "2026-09-05T00:00:00-04:00"},
                              {kSantiago, "2026-04-04T00:00:00-03:00"}};
    for (const auto& w : windows) {
        trevanik::testing::LocalZone zone(w.zone);
        for (const auto& c : kDaylightSavingCases) {
            // Only programs from cases in the window's zone are swept, since their clocks were
            // chosen for that zone's changes.
            if (std::string(c.zone) != w.zone) continue;
            for (const auto& p : c.programs) {
                // Alone in its list, a program cannot be hidden by an earlier one that wins a tie.
                const Programs alone = {p};
                // Steps of 5 min over 72 h give 864 instants per program and window.
                for (GoTime t = at(w.from), last = t.add(72h); t < last; t = t.add(5min)) {
                    const std::string where = p.ID + " at " + formatRFC3339Nano(t.local());
                    if (findProgramAtTime(alone, t) != nullptr) {
                        const GoTime start = getProgramStartTime(&p, t);
                        const GoTime end = getProgramEndTime(&p, t);
                        // A run is at most a day long, and the instant its run ends must already
                        // be off air.
                        EXPECT_TRUE(start <= t && t < end) << where;
                        EXPECT_LE(sub(end, start), 24h) << where;
                        EXPECT_EQ(findProgramAtTime(alone, end), nullptr) << where;
                    }
                    // A zero time means no next run was found. Any start it does announce must put
                    // this same program on air at that instant.
                    const GoTime next = findNextRecurrenceAfter(p, t);
                    if (!next.isZero()) {
                        // findProgramAtTime returns a pointer into the list it was given, so it is
                        // compared with &alone[0].
                        EXPECT_EQ(findProgramAtTime(alone, next), &alone[0]) << where;
                    }
                }
            }
        }
    }
}

// Inherits Evaluation's SetUp, so these tests also run under Berlin time.
class EvaluationRecords : public Evaluation {};

TEST_F(EvaluationRecords, DefaultSourceProgramCarriesTheConfiguredSource) {
    std::optional<ScheduledProgram> fallback = defaultSourceProgram(standby());
    ASSERT_TRUE(fallback.has_value());

    // With no schedule, the default source is the target and nothing can be next.
    eventbus::TargetProgramState state =
        evaluate(nullptr, &*fallback, at("2024-05-06T10:00:00+02:00"));
    ASSERT_TRUE(state.TargetProgram);
    const eventbus::Program& p = *state.TargetProgram;
    EXPECT_EQ(p.ID, "default-source");
    EXPECT_EQ(p.Title, "Default Source");
    EXPECT_EQ(p.SourceName, "standby");
    EXPECT_EQ(p.InputKind, "image_source");
    EXPECT_EQ(p.URI, "/img/standby.png");
    EXPECT_EQ(p.InputSettings, nlohmann::json({{"file", "/img/standby.png"}}));
    // The transform "not an object" becomes null, while name, kind, URI and settings are copied as
    // configured.
    EXPECT_TRUE(p.Transform.is_null());
    EXPECT_TRUE(p.Start.isZero() && p.End.isZero());
    EXPECT_FALSE(state.NextProgram);  // no schedule loaded
    EXPECT_EQ(state.SeekOffset, 0s);

    // A default-constructed DefaultSource gives no program at all.
    EXPECT_FALSE(defaultSourceProgram(config::DefaultSource{}).has_value());
}

TEST_F(EvaluationRecords, WeeklyTargetCarriesTheFilesTemplateTimes) {
    Schedule schedule;
    schedule.Programs = {kLateMon};
    schedule.Programs[0].Source.Name = "news";
    schedule.Programs[0].Source.Transform = {{"x", 1}};
    eventbus::TargetProgramState state =
        evaluate(&schedule, nullptr, at("2024-05-07T01:00:00+02:00"));
    ASSERT_TRUE(state.TargetProgram);
    // The record carries the file's template times on 1970-01-01, not the run's dates, while
    // Source's name and transform are copied through.
    EXPECT_EQ(formatRFC3339Nano(state.TargetProgram->Start), "1970-01-01T22:00:00Z");
    EXPECT_EQ(formatRFC3339Nano(state.TargetProgram->End), "1970-01-01T02:00:00Z");
    EXPECT_EQ(state.TargetProgram->SourceName, "news");
    EXPECT_EQ(state.TargetProgram->Transform, nlohmann::json({{"x", 1}}));
    EXPECT_TRUE(state.TargetProgram->InputSettings.is_null());
    EXPECT_EQ(state.TargetProgram->SceneName, "");
}

TEST_F(EvaluationRecords, RunBoundsOfAWeeklyProgram) {
    const GoTime now = at("2024-05-07T01:00:00+02:00");
    // At Tuesday 01:00 the running Monday run spans Monday 22:00 to Tuesday 02:00 local time.
    EXPECT_EQ(getProgramStartTime(&kLateMon, now), at("2024-05-06T22:00:00+02:00"));
    EXPECT_EQ(getProgramEndTime(&kLateMon, now), at("2024-05-07T02:00:00+02:00"));
    // The next recurrence is after now and not the run already on air, so it is the following
    // Monday, 13 May at 22:00.
    EXPECT_EQ(findNextRecurrenceAfter(kLateMon, now), at("2024-05-13T22:00:00+02:00"));
    // A null program has no start, and a program without End has no end but still recurs.
    EXPECT_TRUE(getProgramStartTime(nullptr, now).isZero());
    ScheduledProgram noEnd = kLateMon;
    noEnd.Timing.End = GoTime();
    EXPECT_TRUE(getProgramEndTime(&noEnd, now).isZero());
    EXPECT_EQ(findNextRecurrenceAfter(noEnd, now), at("2024-05-13T22:00:00+02:00"));
}

// Where the next program is searched from after a weekly run: the run's date at the end clock,
// 24 hours later when "end" as written (date and offset included) is at or before "start".
TEST_F(EvaluationRecords, TheEndOfAWeeklyRunFollowsTheFilesInstants) {
    // 23:30 in one offset, 23:45 in another: an hour and three quarters earlier as instants.
    const ScheduledProgram endOffsetEarlier = weeklyDated(
        "endOffsetEarlier", "2024-05-06T23:30:00Z", "2024-05-06T23:45:00+02:00", {"MON"});
    // The expected `end` is where the next program is searched from. For kEndDatedLater that is
    // Monday 02:00, before `now`, although the run is on air until Tuesday 02:00.
    const struct {
        const ScheduledProgram& program;
        const char* now;
        const char* end;
    } cases[] = {
        {kLateMon, "2024-05-07T01:00:00+02:00", "2024-05-07T02:00:00+02:00"},
        {kEndDatedLater, "2024-05-06T23:00:00+02:00", "2024-05-06T02:00:00+02:00"},
        {kEndDatedLater, "2024-05-07T01:00:00+02:00", "2024-05-06T02:00:00+02:00"},
        {kEndDatedEarlier, "2024-05-06T10:30:00+02:00", "2024-05-07T11:00:00+02:00"},
        {endOffsetEarlier, "2024-05-06T23:40:00+02:00", "2024-05-07T23:45:00+02:00"},
    };
    for (const auto& c : cases) {
        const GoTime now = at(c.now);
        const std::string where = c.program.ID + " at " + c.now;
        // Each program must be on air at `now` before its end is checked, so a wrong `now` cannot
        // pass unnoticed.
        ASSERT_NE(findProgramAtTime({c.program}, now), nullptr) << where;
        EXPECT_EQ(formatRFC3339Nano(getProgramEndTime(&c.program, now).local()), c.end) << where;
    }
}

}  // namespace
}  // namespace trevanik::scheduler
