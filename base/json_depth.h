// The one bound on how deeply JSON from outside (a browser's message, the schedule file) may nest,
// and the check of its text made before anything decodes it: copying, comparing and writing a
// decoded value recurse once per level, and a thread's stack holds only so many levels.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace trevanik {

// Up to about 2 KiB of stack a level in the sanitizer builds' deepest copy: a value at the bound
// takes a small part of even a 1 MiB stack. No schedule or message of the console comes near it.
inline constexpr std::size_t kMaxJsonDepth = 128;

// An error when the arrays and objects in the text nest deeper than kMaxJsonDepth. Brackets
// inside texts do not count. One pass over the text, valid JSON or not; no recursion.
Status checkJsonDepth(std::string_view text);

}  // namespace trevanik
