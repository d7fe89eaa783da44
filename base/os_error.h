// The operating system's error texts as this program words them everywhere: the C library's text
// with a small first letter, as in "open schedule.json: no such file or directory".
#pragma once

#include <cerrno>
#include <string>

#include "base/result.h"

namespace trevanik {

// The text for an errno value: "no such file or directory".
std::string osErrorText(int err);

// "what: <text>" for an errno value, errno as it is now unless given.
Error osError(const std::string& what, int err = errno);

}  // namespace trevanik
