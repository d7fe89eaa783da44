// obs-websocket authentication string from the password and the server's salt and challenge.
#pragma once

#include <string>
#include <string_view>

namespace trevanik::obsclient::obsws {

// base64(sha256(base64(sha256(password + salt)) + challenge))
std::string authenticationString(std::string_view password, std::string_view salt,
                                 std::string_view challenge);

}  // namespace trevanik::obsclient::obsws
