// Reading and replacing the schedule file.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace trevanik::scheduler {

// The whole content of a regular file. Other kinds of file (a folder, a pipe) and files beyond
// a sane size for a schedule are refused rather than read.
Result<std::string> readFile(const std::string& path);

// Replaces the file with `bytes` as one step: a temporary file in the same folder is written,
// flushed to disk, given mode 0644 and renamed over `path`. On failure `path` is unchanged and the
// temporary file is removed.
Status writeFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace trevanik::scheduler
