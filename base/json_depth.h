// The one bound on how deeply JSON from outside (a browser's message, the schedule file) may nest,
// held by the one reader of such text (json_decode.h) before anything is built: copying,
// comparing and writing a decoded value recurse once per level, and a thread's stack holds only so
// many levels.
#pragma once

#include <cstddef>

namespace trevanik {

// Up to about 2 KiB of stack a level in the sanitizer builds' deepest copy: a value at the bound
// takes a small part of even a 1 MiB stack. No schedule or message of the console comes near it.
inline constexpr std::size_t kMaxJsonDepth = 128;

}  // namespace trevanik
