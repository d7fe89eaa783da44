/*
 * Turns schedule JSON text into a Schedule and a Schedule back into JSON. parseJsonText refuses a
 * byte-order mark and replaces invalid UTF-8 before handing the text to decodeJson. decodeSchedule
 * then walks the tree through overloaded read functions: each record type lists its lower-case
 * keys in a static Field table, and readFields matches the document's keys against it. Errors name
 * the path to the value, built from the keys as written, for example "schedule[2].Timing.start".
 * The committed forms first require an object with a list under a "schedule" key, and
 * scheduleToJson writes every field back in camelCase in a fixed order.
 */
#include "backend/scheduler/schedule_json.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/json_decode.h"

namespace trevanik::scheduler {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t validSequence(std::string_view s, std::size_t i) {
    // Casts to unsigned char, so a byte such as 0xE2 compares as 226 rather than as a negative
    // char.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes 0xC0 and 0xC1 could only give overlong two-byte forms, so they fall to the
    // refusal below, as do continuation bytes 0x80–0xBF and 0xF5–0xFF.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // Raising the second byte's floor to 0xA0 refuses overlong three-byte forms.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // A floor of 0x90 after 0xF0 refuses overlong four-byte forms, and a ceiling of 0x8F after
        // 0xF4 keeps code points at or below U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text gives 0; only the second byte has the narrowed
    // range.
    if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
    // Every later byte only has to be a continuation byte of the form 10xxxxxx.
    for (std::size_t k = 2; k < n; ++k) {
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    }
    return n;
}

// Each byte that starts no well-formed sequence becomes U+FFFD, as Go's decoder reads it.
std::string replaceInvalidUtf8(std::string_view s) {
    std::string out;
    // A starting size only: each refused byte grows into three bytes in the output.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = validSequence(s, i);
        // One U+FFFD per refused byte, resuming at the next byte. For example, "\xE2\x82A" fails
        // at 'A', so 0xE2 and then 0x82 each become U+FFFD, and 'A' is kept.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Wording for error messages; signed and unsigned integers both reach the default "number".
const char* typeText(const OrderedJson& v) {
    switch (v.type()) {
        case OrderedJson::value_t::null: return "null";
        case OrderedJson::value_t::boolean: return "true/false";
        case OrderedJson::value_t::string: return "text";
        case OrderedJson::value_t::array: return "list";
        case OrderedJson::value_t::object: return "object";
        case OrderedJson::value_t::number_float: return "a number with a fraction or exponent";
        default: return "number";
    }
}

// Gives, for example, "timing.start: expected an RFC 3339 time, found number".
Error typeMismatch(const std::string& where, const char* expected, const OrderedJson& got) {
    return Error(fmt::format("{}: expected {}, found {}", where, expected, typeText(got)));
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Readers of one JSON value into one field. Null leaves a field as it is; for a list or an
// object it leaves none.
Status read(const OrderedJson& v, std::string& out, const std::string& where);
Status read(const OrderedJson& v, bool& out, const std::string& where);
Status read(const OrderedJson& v, std::int64_t& out, const std::string& where);
Status read(const OrderedJson& v, GoTime& out, const std::string& where);
Status read(const OrderedJson& v, TextList& out, const std::string& where);
Status read(const OrderedJson& v, nlohmann::json& out, const std::string& where);
Status read(const OrderedJson& v, General& out, const std::string& where);
Status read(const OrderedJson& v, Source& out, const std::string& where);
Status read(const OrderedJson& v, Recurrence& out, const std::string& where);
Status read(const OrderedJson& v, Timing& out, const std::string& where);
Status read(const OrderedJson& v, Behavior& out, const std::string& where);
Status read(const OrderedJson& v, ScheduledProgram& out, const std::string& where);
Status read(const OrderedJson& v, std::vector<ScheduledProgram>& out, const std::string& where);
Status read(const OrderedJson& v, Schedule& out, const std::string& where);

// One known key of a record, in lower case, and the member it is read into.
template <class T>
struct Field {
    std::string_view key;
    std::function<Status(const OrderedJson&, T&, const std::string&)> read;
};

template <class T, class M>
Field<T> field(std::string_view key, M T::*member) {
    // The overload of read is chosen at compile time from the member's type, so one table entry
    // works for a text, list or nested record alike.
    return {key, [member](const OrderedJson& v, T& out, const std::string& at) {
                return read(v, out.*member, at);
            }};
}

// Members apply in document order; keys match without regard to letter case; unknown keys are
// ignored.
template <class T>
Status readFields(const OrderedJson& v, T& out, const std::string& where,
                  const std::vector<Field<T>>& fields) {
    if (v.is_null()) return {};
    // A record given any other type fails the whole document, because the callers stop at the
    // first error.
    if (!v.is_object()) return typeMismatch(where, "object", v);
    for (auto it = v.begin(); it != v.end(); ++it) {
        // Only the lookup key is lowered; `at` keeps the key's own spelling for messages. Keys
        // that differ in case all apply in turn, so for a scalar the last one wins.
        const std::string key = lowerAscii(it.key());
        const std::string at = where.empty() ? it.key() : where + "." + it.key();
        for (const auto& f : fields) {
            // A failing member ends the record at once; members read before it stay set in `out`.
            if (f.key != key) continue;
            if (Status st = f.read(it.value(), out, at); !st) return st;
        }
    }
    return {};
}

Status read(const OrderedJson& v, std::string& out, const std::string& where) {
    if (v.is_null()) return {};
    if (!v.is_string()) return typeMismatch(where, "text", v);
    out = v.get<std::string>();
    return {};
}

Status read(const OrderedJson& v, bool& out, const std::string& where) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return typeMismatch(where, "true or false", v);
    out = v.get<bool>();
    return {};
}

Status read(const OrderedJson& v, std::int64_t& out, const std::string& where) {
    if (v.is_null()) return {};
    // The parser stores non-negative integers as unsigned, so those take the range check below. A
    // float, even 3.0, is refused with the fraction-or-exponent wording.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return {};
    }
    if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        // 2^63 and above are refused rather than wrapped to a negative value.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Error(where + ": number out of range");
        }
        out = static_cast<std::int64_t>(u);
        return {};
    }
    return typeMismatch(where, "a whole number", v);
}

Status read(const OrderedJson& v, GoTime& out, const std::string& where) {
    if (v.is_null()) return {};
    if (!v.is_string()) return typeMismatch(where, "an RFC 3339 time", v);
    Result<GoTime> t = parseRFC3339(v.get_ref<const std::string&>());
    if (!t) return Error::wrap(where, t.error());
    out = *t;
    return {};
}

Status read(const OrderedJson& v, TextList& out, const std::string& where) {
    // Null unsets the list, which differs from an empty one: textList writes it back as null, not
    // [].
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_array()) return typeMismatch(where, "list", v);
    // Elements are read into a separate vector and assigned only when all succeed, so a bad
    // element leaves `out` as it was.
    std::vector<std::string> items(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (Status st = read(v[i], items[i], fmt::format("{}[{}]", where, i)); !st) return st;
    }
    out = std::move(items);
    return {};
}

// An object of any values, kept as decoded; a repeated key merges into it.
Status read(const OrderedJson& v, nlohmann::json& out, const std::string& where) {
    if (v.is_null()) {
        out = nullptr;
        return {};
    }
    if (!v.is_object()) return typeMismatch(where, "object", v);
    // update merges at the top level with later keys winning: {"a":1} followed by {"a":2,"b":3}
    // gives {"a":2,"b":3}.
    nlohmann::json decoded(v);
    if (out.is_object()) {
        out.update(decoded);
    } else {
        out = std::move(decoded);
    }
    return {};
}

Status read(const OrderedJson& v, std::vector<ScheduledProgram>& out, const std::string& where) {
    // Cleared before the null check, so a null or repeated "schedule" key replaces the list rather
    // than adding to it.
    out.clear();
    if (v.is_null()) return {};
    if (!v.is_array()) return typeMismatch(where, "list", v);
    // Elements start default-constructed, so a key missing from a program leaves that member's
    // default.
    out.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (Status st = read(v[i], out[i], fmt::format("{}[{}]", where, i)); !st) return st;
    }
    return {};
}

Status read(const OrderedJson& v, General& out, const std::string& where) {
    static const std::vector<Field<General>> fields = {
        field("description", &General::Description),
        field("tags", &General::Tags),
        field("classnames", &General::ClassNames),
        field("textcolor", &General::TextColor),
        field("backgroundcolor", &General::BackgroundColor),
        field("bordercolor", &General::BorderColor)};
    return readFields(v, out, where, fields);
}

Status read(const OrderedJson& v, Source& out, const std::string& where) {
    static const std::vector<Field<Source>> fields = {
        field("name", &Source::Name), field("inputkind", &Source::InputKind),
        field("uri", &Source::URI), field("inputsettings", &Source::InputSettings),
        field("transform", &Source::Transform)};
    return readFields(v, out, where, fields);
}

Status read(const OrderedJson& v, Recurrence& out, const std::string& where) {
    static const std::vector<Field<Recurrence>> fields = {
        field("daysofweek", &Recurrence::DaysOfWeek), field("startrecur", &Recurrence::StartRecur),
        field("endrecur", &Recurrence::EndRecur)};
    // Weekdays is derived after every key is read, so only the last of any repeated daysOfWeek
    // counts.
    if (Status st = readFields(v, out, where, fields); !st) return st;
    // Evaluated every second: the list, however long, is read once here.
    out.Weekdays = weekdaySet(out.DaysOfWeek);
    return {};
}

Status read(const OrderedJson& v, Timing& out, const std::string& where) {
    static const std::vector<Field<Timing>> fields = {
        field("start", &Timing::Start), field("end", &Timing::End),
        field("isrecurring", &Timing::IsRecurring), field("recurrence", &Timing::Recurrence)};
    return readFields(v, out, where, fields);
}

Status read(const OrderedJson& v, Behavior& out, const std::string& where) {
    static const std::vector<Field<Behavior>> fields = {
        field("onendaction", &Behavior::OnEndAction),
        field("preloadseconds", &Behavior::PreloadSeconds)};
    return readFields(v, out, where, fields);
}

Status read(const OrderedJson& v, ScheduledProgram& out, const std::string& where) {
    static const std::vector<Field<ScheduledProgram>> fields = {
        field("id", &ScheduledProgram::ID),
        field("title", &ScheduledProgram::Title),
        field("enabled", &ScheduledProgram::Enabled),
        field("general", &ScheduledProgram::General),
        field("source", &ScheduledProgram::Source),
        field("timing", &ScheduledProgram::Timing),
        field("behavior", &ScheduledProgram::Behavior)};
    return readFields(v, out, where, fields);
}

Status read(const OrderedJson& v, Schedule& out, const std::string& where) {
    static const std::vector<Field<Schedule>> fields = {
        field("version", &Schedule::Version), field("schedulename", &Schedule::ScheduleName),
        field("schedule", &Schedule::Programs)};
    return readFields(v, out, where, fields);
}

OrderedJson textList(const TextList& list) {
    // An unset list becomes null and an empty one becomes [], matching what the TextList reader
    // takes in.
    if (!list) return nullptr;
    OrderedJson out = OrderedJson::array();
    for (const auto& item : *list) out.push_back(item);
    return out;
}

OrderedJson programToJson(const ScheduledProgram& p) {
    const General& g = p.General;
    const Source& s = p.Source;
    const Timing& t = p.Timing;
    const Recurrence& r = t.Recurrence;
    // The keys are camelCase; the readers lower them, so a document written here reads back into
    // the same members.
    OrderedJson general = {{"description", g.Description},         {"tags", textList(g.Tags)},
                           {"classNames", textList(g.ClassNames)}, {"textColor", g.TextColor},
                           {"backgroundColor", g.BackgroundColor}, {"borderColor", g.BorderColor}};
    OrderedJson source = {{"name", s.Name},
                          {"inputKind", s.InputKind},
                          {"uri", s.URI},
                          {"inputSettings", anyValue(s.InputSettings)},
                          {"transform", anyValue(s.Transform)}};
    OrderedJson recurrence = {{"daysOfWeek", textList(r.DaysOfWeek)},
                              {"startRecur", r.StartRecur},
                              {"endRecur", r.EndRecur}};
    // Times go out through formatRFC3339Nano, and the GoTime reader parses them back with
    // parseRFC3339.
    OrderedJson timing = {{"start", formatRFC3339Nano(t.Start)},
                          {"end", formatRFC3339Nano(t.End)},
                          {"isRecurring", t.IsRecurring},
                          {"recurrence", std::move(recurrence)}};
    OrderedJson behavior = {{"onEndAction", p.Behavior.OnEndAction},
                            {"preloadSeconds", p.Behavior.PreloadSeconds}};
    return {{"id", p.ID},
            {"title", p.Title},
            {"enabled", p.Enabled},
            {"general", std::move(general)},
            {"source", std::move(source)},
            {"timing", std::move(timing)},
            {"behavior", std::move(behavior)}};
}

}  // namespace

Result<OrderedJson> parseJsonText(std::string_view text) {
    // The mark is refused rather than skipped, with an error message that gives its offset.
    if (text.starts_with("\xEF\xBB\xBF"))
        return Error("invalid character at offset 0: byte-order mark");
    // Replacement comes before decodeJson, so a string holding stray bytes still parses.
    return decodeJson(replaceInvalidUtf8(text));
}

Result<Schedule> decodeSchedule(const OrderedJson& document) {
    // A null document passes, and readFields returns at once on null, so it decodes as a default,
    // empty Schedule.
    if (!document.is_object() && !document.is_null()) {
        return typeMismatch("document", "object", document);
    }
    Schedule schedule;
    // An empty `where` keeps top-level paths free of a leading dot.
    if (Status st = read(document, schedule, ""); !st) return st.error();
    return schedule;
}

Status checkCommittedShape(const OrderedJson& document) {
    if (!document.is_object()) return typeMismatch("document", "object", document);
    // Of the keys that differ only in case, the greatest is read last from the written file,
    // whose keys are sorted, and decides.
    const std::string* key = nullptr;
    const OrderedJson* programs = nullptr;
    for (auto it = document.begin(); it != document.end(); ++it) {
        // Byte order puts capitals first. Given "Schedule" and "schedule", this picks "schedule",
        // the key that decodeSchedule, applying keys in the sorted file's order, reads last.
        if (lowerAscii(it.key()) != "schedule" || (key != nullptr && it.key() < *key)) continue;
        key = &it.key();
        programs = &it.value();
    }
    // Only a missing key is refused here; an empty list passes, and null fails below as "found
    // null".
    if (programs == nullptr) return Error("schedule: missing, expected list");
    if (!programs->is_array()) return typeMismatch("schedule", "list", *programs);
    return {};
}

Result<Schedule> decodeCommittedSchedule(const OrderedJson& document) {
    // The shape is checked first, because decodeSchedule alone would load a null document, or one
    // without the list, as an empty schedule.
    if (Status st = checkCommittedShape(document); !st) return st.error();
    return decodeSchedule(document);
}

Result<Schedule> decodeWrittenSchedule(std::string_view text) {
    // Parsed under the same rules a load of the file uses, so the result matches what loading will
    // give.
    Result<OrderedJson> tree = parseJsonText(text);
    if (!tree) return tree.error();
    return decodeCommittedSchedule(*tree);
}

OrderedJson scheduleToJson(const Schedule& schedule) {
    // Programs keep the schedule's order, and the top-level keys always come out as version,
    // scheduleName, schedule.
    OrderedJson programs = OrderedJson::array();
    for (const auto& p : schedule.Programs) programs.push_back(programToJson(p));
    return {{"version", schedule.Version},
            {"scheduleName", schedule.ScheduleName},
            {"schedule", std::move(programs)}};
}

}  // namespace trevanik::scheduler
