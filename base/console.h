// Console lines written whole with one write each, so lines from many threads never interleave.
#pragma once

#include <string_view>

namespace trevanik {

enum class Stream { Out, Err };

// Writes the text and a newline to standard output or standard error in a single write.
void writeConsoleLine(Stream stream, std::string_view text);

}  // namespace trevanik
