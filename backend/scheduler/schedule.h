// The schedule document as the scheduler holds it in memory. A loaded Schedule is never changed;
// a reload builds a new one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Weekdays as a set: bit d stands for weekday d, Sunday being 0.
using WeekdaySet = std::uint8_t;

// The days a "daysOfWeek" list names: "SUN" to "SAT" in any letter case; other texts name none.
inline WeekdaySet weekdaySet(const TextList& names) {
    static constexpr std::array<std::string_view, 7> kNames = {"SUN", "MON", "TUE", "WED",
                                                               "THU", "FRI", "SAT"};
    WeekdaySet set = 0;
    if (!names) return set;
    for (const auto& name : *names) {
        if (name.size() != 3) continue;
        std::string upper(name);
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        for (std::size_t d = 0; d < kNames.size(); ++d) {
            if (upper == kNames[d]) set = static_cast<WeekdaySet>(set | 1u << d);
        }
    }
    return set;
}

struct Recurrence {
    TextList DaysOfWeek;      // as the file gives it
    WeekdaySet Weekdays = 0;  // what it names, made once as the list is read
    std::string StartRecur;   // "YYYY-MM-DD" or empty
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
