/*
 * Tests how schedule text becomes a Schedule and back again. load parses the text into an ordered
 * tree and decodes it, and scheduleToJson followed by encodeJson gives the form that browsers
 * receive. A parameterized suite checks that each malformed document fails as a whole, with an
 * error naming the place or cause. The other tests pin down field mapping, case-insensitive keys,
 * defaults for null and missing values, repeated keys, the depth bound, linear cost on huge
 * objects, and the exact encoded output with its key order and defaults.
 */
#include "backend/scheduler/schedule_json.h"

#include <time.h>

#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_depth.h"

namespace trevanik::scheduler {
namespace {

// Mirrors a full load: a parse error is returned unchanged, and decoding runs only on a parsed
// tree, so each test sees the first stage that failed.
Result<Schedule> load(const std::string& text) {
    Result<OrderedJson> tree = parseJsonText(text);
    if (!tree) return tree.error();
    return decodeSchedule(*tree);
}

// text is a std::string rather than a pointer, so a case can hold raw bytes or a string built at
// run time, such as the deeply nested one.
struct BadDocument {
    const char* name;
    std::string text;
    const char* errorPart;  // a part of the error text that says where or why
};

// Test names instead of raw bytes in listings.
void PrintTo(const BadDocument& c, std::ostream* os) {
    *os << c.name;
}

class RejectedDocuments : public ::testing::TestWithParam<BadDocument> {};

// Each case must fail outright, not yield a partial Schedule, and its error must contain
// errorPart. On failure the error text is printed to show what was said instead.
TEST_P(RejectedDocuments, FailAsAWhole) {
    Result<Schedule> s = load(GetParam().text);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().text().find(GetParam().errorPart), std::string::npos) << s.error().text();
}

// The lambda at the end names each generated test after its case. PreloadBeyondInt64 is 2^63, one
// past the largest int64. TooDeep nests kMaxJsonDepth + 1 empty lists, one level beyond the depth
// that DeepButAllowedSettingsLoadAndEncode shows is accepted.
INSTANTIATE_TEST_SUITE_P(
    Load, RejectedDocuments,
    ::testing::Values(
        BadDocument{"EmptyStartText", R"({"schedule":[{"timing":{"start":""}}]})",
                    "schedule[0].timing.start"},
        BadDocument{"LooseTime", R"({"schedule":[{"timing":{"end":"2024-05-06 10:00:00Z"}}]})",
                    "timing.end"},
        BadDocument{"TimeAsNumber", R"({"schedule":[{"timing":{"start":5}}]})", "timing.start"},
        BadDocument{"FractionalPreload", R"({"schedule":[{"behavior":{"preloadSeconds":1.5}}]})",
                    "preloadSeconds"},
        BadDocument{"ExponentPreload", R"({"schedule":[{"behavior":{"preloadSeconds":2e0}}]})",
                    "preloadSeconds"},
        BadDocument{"PreloadBeyondInt64",
                    R"({"schedule":[{"behavior":{"preloadSeconds":9223372036854775808}}]})",
                    "out of range"},
        BadDocument{"EnabledAsText", R"({"schedule":[{"enabled":"true"}]})", "enabled"},
        BadDocument{"SettingsAsList", R"({"schedule":[{"source":{"inputSettings":[]}}]})",
                    "inputSettings"},
        BadDocument{"TransformAsText", R"({"schedule":[{"source":{"transform":"x"}}]})",
                    "transform"},
        BadDocument{"ProgramsAsObject", R"({"schedule":{}})", "schedule"},
        BadDocument{"SourceAsList", R"({"schedule":[{"source":[]}]})", "source"},
        BadDocument{"DayAsNumber", R"({"schedule":[{"timing":{"recurrence":{"daysOfWeek":[1]}}}]})",
                    "daysOfWeek[0]"},
        BadDocument{"TopLevelList", "[]", "object"},
        BadDocument{"TopLevelText", R"("x")", "object"},
        BadDocument{"ByteOrderMark", "\xEF\xBB\xBF{}", "byte-order mark"},
        BadDocument{"TrailingData", "{} {}", "parse error"},
        BadDocument{"Comment", "{} // note", "parse error"},
        BadDocument{"TooDeep",
                    std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
                    "max depth"},
        BadDocument{"Empty", "", "parse error"}),
    [](const auto& info) { return std::string(info.param.name); });

// Top-level keys match regardless of case (Version, SCHEDULENAME), unknown keys such as notes and
// unknown are ignored, and a null list entry still decodes as a program with every field at its
// default.
TEST(LoadSchedule, FieldsAreReadAsTheDocumentSays) {
    Result<Schedule> s = load(R"({
      "Version": "1.0", "SCHEDULENAME": "Week", "notes": "kept in the file only",
      "schedule": [
        {"id": "a", "title": "T", "enabled": true, "unknown": {"x": 1},
         "timing": {"start": "2024-05-06T09:30:00+02:00", "end": null, "isRecurring": true,
                    "recurrence": {"daysOfWeek": ["mon", "Tue", "Funday", null]}},
         "behavior": {"preloadSeconds": 2, "onEndAction": "hide"},
         "source": {"inputSettings": null, "transform": {"x": 1}}},
        {"id": "b", "title": "bad )"
                              "\xFF"
                              R"( byte"},
        null
      ]})");
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->Version, "1.0");
    EXPECT_EQ(s->ScheduleName, "Week");
    ASSERT_EQ(s->Programs.size(), 3u);
    const ScheduledProgram& a = s->Programs[0];
    EXPECT_TRUE(a.Enabled);
    EXPECT_EQ(formatRFC3339Nano(a.Timing.Start), "2024-05-06T09:30:00+02:00");
    // A null end reads as the zero time, as a missing one does.
    EXPECT_TRUE(a.Timing.End.isZero());
    // The day list is kept as written, with null becoming an empty string; only the Weekdays set
    // filters out names that are no day.
    EXPECT_EQ(*a.Timing.Recurrence.DaysOfWeek,
              (std::vector<std::string>{"mon", "Tue", "Funday", ""}));
    // Day names match regardless of case: mon sets bit 1 and Tue sets bit 2, giving 6, while
    // Funday and the empty entry add nothing.
    EXPECT_EQ(a.Timing.Recurrence.Weekdays, (1 << 1) | (1 << 2));  // Monday and Tuesday
    EXPECT_EQ(a.Behavior.PreloadSeconds, 2);
    EXPECT_TRUE(a.Source.InputSettings.is_null());
    EXPECT_EQ(a.Source.Transform, nlohmann::json({{"x", 1}}));
    // A missing "enabled" means disabled; invalid UTF-8 reads as U+FFFD.
    EXPECT_FALSE(s->Programs[1].Enabled);
    EXPECT_EQ(s->Programs[1].Title, "bad \xEF\xBF\xBD byte");
    // The null entry became a program whose ID is empty.
    EXPECT_EQ(s->Programs[2].ID, "");
}

TEST(LoadSchedule, NullAndMissingListsReadAsEmptySchedules) {
    // A null document, an object without schedule, and a null list all give zero programs rather
    // than an error.
    for (const char* text : {"null", "{}", R"({"schedule":null})"}) {
        Result<Schedule> s = load(text);
        ASSERT_TRUE(s.ok()) << text;
        EXPECT_TRUE(s->Programs.empty()) << text;
    }
}

TEST(LoadSchedule, TheZeroInstantMeansNoTime) {
    // An explicit 0001-01-01T00:00:00Z reads as the same zero value that a missing time gives, and
    // scheduleToJson writes a zero time back in exactly this form.
    Result<Schedule> s = load(R"({"schedule":[{"timing":{"start":"0001-01-01T00:00:00Z"}}]})");
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->Programs[0].Timing.Start.isZero());
}

TEST(LoadSchedule, DeepButAllowedSettingsLoadAndEncode) {
    // The document's own five levels and the settings' make exactly the bound.
    const std::size_t depth = kMaxJsonDepth - 5;
    std::string settings = std::string(depth, '[') + std::string(depth, ']');
    Result<Schedule> s =
        load(R"({"schedule":[{"source":{"inputSettings":{"deep":)" + settings + "}}}]}");
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_TRUE(s->Programs[0].Source.InputSettings.contains("deep"));
    // Encoding must accept the same depth: the nested lists appear unchanged in the output.
    EXPECT_NE(encodeJson(scheduleToJson(*s)).find(settings), std::string::npos);
}

// The first schedule list is replaced whole by the second, so only program a remains. Its later
// title wins, and inside the settings k ends as 2 while x is kept.
TEST(LoadSchedule, ARepeatedKeyTakesItsLastValue) {
    Result<Schedule> s = load(R"({"schedule":[{"id":"first"}],"version":"1.0",
      "schedule":[{"id":"a","title":"old","title":"new",
                   "source":{"inputSettings":{"k":1,"x":0,"k":2}}}]})");
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_EQ(s->Programs.size(), 1u);
    EXPECT_EQ(s->Programs[0].ID, "a");
    EXPECT_EQ(s->Programs[0].Title, "new");
    EXPECT_EQ(s->Programs[0].Source.InputSettings, nlohmann::json({{"k", 2}, {"x", 0}}));
}

// A schedule with one object of very many members where a browser can put one: in the document,
// in a program and in a program's settings. Reading it, and writing it back as browsers get it,
// must cost time in proportion to its size (once it took many seconds: every member was compared
// with each one before it).
TEST(LoadSchedule, ObjectsOfVeryManyMembersLoadAndEncodeAtOnce) {
    // With 80000 members, comparing each with every earlier one is about 3.2 billion comparisons,
    // far beyond the one-second bound, while linear work stays well under it.
    constexpr int kMembers = 80000;
    std::string members;
    // Every member ends in a comma, so each shape below can append one more member after them.
    for (int i = 0; i < kMembers; ++i) members += fmt::format(R"("m{}":{},)", i, i);
    const struct {
        const char* where;
        std::string text;
    } shapes[] = {
        {"document", "{" + members + R"("schedule":[{"id":"a"}]})"},
        {"program", R"({"schedule":[{)" + members + R"("id":"a"}]})"},
        {"settings",
         R"({"schedule":[{"id":"a","source":{"inputSettings":{)" + members + R"("id":"a"}}}]})"},
    };
    // The CPU time of this thread: other work on a busy machine does not count.
    auto cpuSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    for (const auto& shape : shapes) {
        // The timed span covers both the load and the encode; the bound is checked before the
        // other expectations so their cost is not counted.
        const double began = cpuSeconds();
        Result<Schedule> s = load(shape.text);
        ASSERT_TRUE(s.ok()) << shape.where << ": " << s.error().text();
        const std::string written = encodeJson(scheduleToJson(*s));
        EXPECT_LT(cpuSeconds() - began, 1.0) << shape.where;
        ASSERT_EQ(s->Programs.size(), 1u) << shape.where;
        EXPECT_EQ(s->Programs[0].ID, "a") << shape.where;
        if (std::string_view(shape.where) == "settings") {
            // The count is kMembers + 1 because the settings shape adds an id member after the
            // generated ones.
            EXPECT_EQ(s->Programs[0].Source.InputSettings.size(), kMembers + 1u);
            // The last generated member reaches the encoded text, so nothing was dropped on the
            // way out.
            EXPECT_NE(written.find(R"("m79999":79999)"), std::string::npos);
        }
    }
}

TEST(ScheduleToJson, WritesEveryKeyInDocumentOrder) {
    Result<Schedule> s = load(R"({"version":"1.0","scheduleName":"Schedule","notes":"x",
      "schedule":[
        {"id":"p1","title":"News & Weather","enabled":true,"extra":1,
         "general":{"tags":[],"textColor":"#fff"},
         "source":{"name":"cam","inputKind":"ffmpeg_source","uri":"/m/a.mp4",
                   "inputSettings":{"z":1,"a":12345678901234567890,"m":0.5}},
         "timing":{"start":"2024-05-06T09:30:00.500+02:00","end":"2024-05-06T10:00:00Z",
                   "isRecurring":true,"recurrence":{"daysOfWeek":["MON"]}},
         "behavior":{"preloadSeconds":2}},
        {"id":"p2"}]})");
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(
        encodeJson(scheduleToJson(*s)),
        R"({"version":"1.0","scheduleName":"Schedule","schedule":[)"
        R"({"id":"p1","title":"News \u0026 Weather","enabled":true,)"
        R"("general":{"description":"","tags":[],"classNames":null,"textColor":"#fff",)"
        R"("backgroundColor":"","borderColor":""},)"
        R"("source":{"name":"cam","inputKind":"ffmpeg_source","uri":"/m/a.mp4",)"
        R"("inputSettings":{"a":12345678901234567000,"m":0.5,"z":1},"transform":null},)"
        R"("timing":{"start":"2024-05-06T09:30:00.5+02:00","end":"2024-05-06T10:00:00Z",)"
        R"("isRecurring":true,"recurrence":{"daysOfWeek":["MON"],"startRecur":"","endRecur":""}},)"
        R"("behavior":{"onEndAction":"","preloadSeconds":2}},)"
        R"({"id":"p2","title":"","enabled":false,)"
        R"("general":{"description":"","tags":null,"classNames":null,"textColor":"",)"
        R"("backgroundColor":"","borderColor":""},)"
        R"("source":{"name":"","inputKind":"","uri":"","inputSettings":null,"transform":null},)"
        R"("timing":{"start":"0001-01-01T00:00:00Z","end":"0001-01-01T00:00:00Z",)"
        R"("isRecurring":false,"recurrence":{"daysOfWeek":null,"startRecur":"","endRecur":""}},)"
        R"("behavior":{"onEndAction":"","preloadSeconds":0}}]})");
}

// An empty Programs list is written as [] rather than null, unlike the missing tags and day list
// of p2 above, which are written as null.
TEST(ScheduleToJson, AnEmptyScheduleHasAnEmptyList) {
    EXPECT_EQ(encodeJson(scheduleToJson(Schedule{})),
              R"({"version":"","scheduleName":"","schedule":[]})");
}

}  // namespace
}  // namespace trevanik::scheduler
