// Where a file named by a path really is, when names on the way are symbolic links.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace platform::filewatch {

struct LinkChain {
    // The path with every link on the way followed, as the system follows them: a link in place
    // of a folder as well as at the last name, however many there are in a row. A dangling link
    // gives the name it points to; names after the first one that does not exist are kept as
    // written.
    std::string real;
    // Every link met on the way, in the order they were followed, each named by a path whose
    // folders hold no link.
    std::vector<std::string> links;
};

// A relative link counts from the folder of the link. Fails on a circle of links and when a name
// cannot be looked at.
trevanik::Result<LinkChain> resolveLinks(const std::string& path);

// resolveLinks(path).real.
trevanik::Result<std::string> followLinks(const std::string& path);

}  // namespace platform::filewatch
