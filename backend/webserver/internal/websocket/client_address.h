// The browser's address as the hub writes it into logs and records: what a proxy in front says,
// else the peer's own. Never used to decide anything, since a client may send any header.
#pragma once

#include <string>

#include "backend/webserver/http_types.h"

namespace trevanik::webserver::websocket {

// The first address among "CF-Connecting-IP", "X-Real-IP" and the pieces of "X-Forwarded-For",
// trimmed; else the host of the request's remote address ("::1" given as "127.0.0.1").
std::string getClientIP(const Request& req);

}  // namespace trevanik::webserver::websocket
