// schedule.json as an operator or a commit leaves it: read, decoded, and written back in the forms
// the console and the file get.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/scheduler/schedule_file.h"
#include "backend/scheduler/schedule_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trevanik;
    auto tree =
        scheduler::parseJsonText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!tree) return 0;
    // What a commit writes reads back, and is the text of the sorted copy.
    auto written =
        encodeAnyValue(tree.value(), JsonLayout::Indented, scheduler::kMaxScheduleFileBytes);
    if (!written || *written != encodeJson(anyValue(tree.value()), JsonLayout::Indented) ||
        !scheduler::parseJsonText(*written)) {
        __builtin_trap();
    }
    auto schedule = scheduler::decodeSchedule(tree.value());
    if (schedule) (void)encodeJson(scheduler::scheduleToJson(schedule.value()));
    (void)scheduler::decodeCommittedSchedule(tree.value());
    return 0;
}
