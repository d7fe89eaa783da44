// The preview folders on disk: made like "mkdir -p", removed with everything in them, and never
// one that holds the working folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/result.h"

namespace trevanik::webserver::sourcepreview {

// Every missing folder of `path` made with `mode`; an existing folder is fine. The error names
// the first part that could not be made: "mkdir <part>: <reason>".
Status mkdirAll(const std::filesystem::path& path, mode_t mode);

// `path` with everything in it; a path that does not exist is no error.
Status removeAll(const std::filesystem::path& path);

// Whether `path` is the working folder or one of the folders above it (or cannot be told apart
// from them): emptying it would take the program's own files, or everything, with it.
bool holdsWorkingFolder(const std::filesystem::path& path);

}  // namespace trevanik::webserver::sourcepreview
