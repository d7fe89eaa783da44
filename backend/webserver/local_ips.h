// The machine's own IPv4 addresses, as announced when the web server starts.
#pragma once

#include <string>
#include <vector>

namespace trevanik::webserver {

// Every non-loopback IPv4 address of every interface in the system's order, as dotted decimal;
// empty when the interfaces cannot be read.
std::vector<std::string> getLocalIPs();

}  // namespace trevanik::webserver
