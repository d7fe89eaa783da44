// Reading and replacing the schedule file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trevanik::scheduler {

// The most a schedule file may hold; far above anything one browser message can carry, and it
// keeps a stray huge file out of memory.
inline constexpr std::size_t kMaxScheduleFileBytes = 64 * 1024 * 1024;

// The whole content of a regular file. Other kinds of file (a folder, a pipe) and files beyond
// maxBytes are refused rather than read.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes = kMaxScheduleFileBytes);

// Replaces the file with `bytes` as one step, where the file really is: a symbolic link at `path`
// is followed and stays. A temporary file beside the real file is written, flushed to disk, given
// the replaced file's mode and, where the process may, its owner (mode 0644 for a new file), and
// renamed over it. On failure the file is unchanged and the temporary file is removed, from the
// folder it was made in also when the path names another folder by then (a folder swapped, which
// refuses the write).
// beforeReplace, when set, gets the temporary file's descriptor and path, written and flushed,
// just before the rename.
using BeforeReplace = std::function<void(int fd, const std::string& path)>;
Status writeFileAtomically(const std::string& path, std::string_view bytes,
                           const BeforeReplace& beforeReplace = {});

// Removes the temporary files that writeFileAtomically left beside the real file of `path` when
// the process was killed during a write; only regular files named as it names them. Gives the
// paths removed. Call it while no write of the file is under way.
Result<std::vector<std::string>> removeLeftoverTemporaryFiles(const std::string& path);

}  // namespace trevanik::scheduler
