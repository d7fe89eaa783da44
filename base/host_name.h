// DNS host names as they appear in request headers and settings.
#pragma once

#include <string>
#include <string_view>

namespace trevanik {

// A DNS name: labels of letters, digits, '-' and '_' (1 to 63 each) joined by dots, at most 253
// characters, with one trailing dot allowed (the fully qualified form).
bool isHostName(std::string_view name);

// The form in which names are compared: lower case, without the trailing dot.
std::string canonicalHostName(std::string_view name);

}  // namespace trevanik
