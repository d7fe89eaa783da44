// Random version-4 UUIDs in their 36-character lower-case text form.
#pragma once

#include <string>

namespace sorvane::uuid {

// Draws 16 bytes from the system's random source; throws Fault when it fails (the layer cannot
// hand out identifiers without it).
std::string NewString();

}  // namespace sorvane::uuid
