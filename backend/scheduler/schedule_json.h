// The schedule document's JSON: reading text, decoding it into a Schedule, and the form in which
// the schedule in memory is sent back to a browser.
#pragma once

#include <string_view>

#include "backend/scheduler/schedule.h"
#include "base/go_json.h"
#include "base/result.h"

namespace trevanik::scheduler {

// Syntax check and parse with the rules every schedule text follows: no byte-order mark, nesting
// within kMaxJsonDepth (checked before the parse), nothing after the value, invalid UTF-8 read as
// U+FFFD.
Result<OrderedJson> parseJsonText(std::string_view text);

// Keys match without regard to letter case and apply in document order; unknown keys are
// ignored; null leaves a field empty; any type mismatch fails the whole document.
Result<Schedule> decodeSchedule(const OrderedJson& document);

// A document a browser commits: as decodeSchedule, but it must be a JSON object whose "schedule"
// is a list (an empty one too). A file holding null, or no list, loads as an empty schedule; a
// commit of such a document would wipe the operator's schedule.
Result<Schedule> decodeCommittedSchedule(const OrderedJson& document);
// Its first part, which a message is held to before it is written out: an object with a list under
// "schedule", read as the written file will read it.
Status checkCommittedShape(const OrderedJson& document);
// decodeCommittedSchedule of the text a commit is about to write: what loading the file will give.
Result<Schedule> decodeWrittenSchedule(std::string_view text);

// The "currentSchedule" payload: every key present, in the document's own key order.
OrderedJson scheduleToJson(const Schedule& schedule);

}  // namespace trevanik::scheduler
