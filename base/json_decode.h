// The one way JSON text from outside (a browser's message, the schedule file) becomes a tree: its
// nesting checked on the text first, then a build whose cost grows with the text's length alone,
// however many members one object has.
#pragma once

#include <string_view>

#include "base/go_json.h"
#include "base/result.h"

namespace trevanik {

// The text as one JSON value with nothing after it; an error when it nests deeper than
// kMaxJsonDepth or is not JSON (the parser's own message). Keys keep the order of their first
// occurrence; a repeated key takes the later value in place of the earlier one.
Result<OrderedJson> decodeJson(std::string_view text);

}  // namespace trevanik
