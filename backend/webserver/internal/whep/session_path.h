// A WHEP session's location, "/whep/" and its identifier, and the identifier read back from the
// path of a request to it.
#pragma once

#include <string>
#include <string_view>

namespace trevanik::webserver::whep {

// "/whep/<id>".
std::string sessionLocation(std::string_view id);

// The identifier in a session's location: "/whep/<id>" and "/whep/<id>/anything" give <id>.
std::string extractSessionID(std::string_view path);

}  // namespace trevanik::webserver::whep
