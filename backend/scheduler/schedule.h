// The schedule document as the scheduler holds it in memory. A loaded Schedule is never changed;
// a reload builds a new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gotime.h"

namespace trevanik::scheduler {

// Lists that the file may leave out: no list and an empty list are written differently.
using TextList = std::optional<std::vector<std::string>>;

struct General {
    std::string Description;
    TextList Tags;
    TextList ClassNames;
    std::string TextColor;
    std::string BackgroundColor;
    std::string BorderColor;
};

struct Source {
    std::string Name;
    std::string InputKind;
    std::string URI;
    nlohmann::json InputSettings;  // an object, or null when the program has none
    nlohmann::json Transform;      // likewise
};

struct Recurrence {
    TextList DaysOfWeek;
    std::string StartRecur;  // "YYYY-MM-DD" or empty
    std::string EndRecur;
};

struct Timing {
    GoTime Start;  // the zero time means "no time"
    GoTime End;
    bool IsRecurring = false;
    struct Recurrence Recurrence;
};

struct Behavior {
    std::string OnEndAction;
    std::int64_t PreloadSeconds = 0;
};

struct ScheduledProgram {
    std::string ID;
    std::string Title;
    bool Enabled = false;
    struct General General;
    struct Source Source;
    struct Timing Timing;
    struct Behavior Behavior;
};

struct Schedule {
    std::string Version;
    std::string ScheduleName;
    std::vector<ScheduledProgram> Programs;  // file order breaks every tie
};

}  // namespace trevanik::scheduler
