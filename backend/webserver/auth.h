// Basic authentication in front of every route.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/webserver/http_types.h"
#include "backend/webserver/responder.h"

namespace trevanik::webserver {

// User and password of an "Authorization: Basic ..." value; none when it holds no such pair.
std::optional<std::pair<std::string, std::string>> parseBasicAuth(std::string_view header);

// Compares without an early exit on the first differing byte; texts of different lengths differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Whether an "Authorization" value holds Basic credentials that match both, each compared in
// constant time.
bool basicCredentialsMatch(std::string_view header, std::string_view user,
                           std::string_view password);

// Passes every request on when user or password is empty; otherwise only requests whose Basic
// credentials match both, and refuses the rest with 401 before anything of the route runs.
Handler requireBasicAuth(std::string user, std::string password, Handler next);

}  // namespace trevanik::webserver
