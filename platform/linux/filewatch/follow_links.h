// Where a file named by a path really is, when the name is a symbolic link.
#pragma once

#include <string>

#include "base/result.h"

namespace platform::filewatch {

// `path` with every symbolic link at its last component followed, however many there are in a
// row, up to a name that is no link or does not exist (a dangling link gives the name it points
// to). A relative link counts from the folder of the link. Folders on the way are left as they
// are. Fails on a circle of links and when a name cannot be looked at.
trevanik::Result<std::string> followLinks(const std::string& path);

}  // namespace platform::filewatch
