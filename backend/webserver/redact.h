// Log-safe forms of outside addresses: secrets in them never reach a log line.
#pragma once

#include <string>
#include <string_view>

namespace trevanik::webserver {

// A source or stream address with its user information, query, fragment and (for RTMP) stream key
// replaced: "rtmp://u:p@host/live/key?x=1" gives "rtmp://REDACTED@host/live/REDACTED?REDACTED".
std::string redactAddress(std::string_view address);

// Free text (a program's error output, say) with every "scheme://" address in it redacted as
// above; an address ends at white space or a quote.
std::string redactText(std::string_view text);

// A request target with its query replaced: "/ws?token=abc" gives "/ws?REDACTED".
std::string redactTarget(std::string_view target);

}  // namespace trevanik::webserver
