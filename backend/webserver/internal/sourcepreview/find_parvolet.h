// Where the companion segmenter is: beside the running program, else on the search path.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace trevanik::webserver::sourcepreview {

// The companion's file: `programDir`/parvolet when such a file exists, else the first
// executable "parvolet" in a folder of `searchPath` that is an absolute path (a match found only
// through the current folder does not count); else the error "parvolet binary not found".
Result<std::string> findParvoletBinary(const std::filesystem::path& programDir,
                                       const std::string& searchPath);

// The folder of the running program's own executable file.
std::filesystem::path ownProgramDir();

}  // namespace trevanik::webserver::sourcepreview
