// The address of a STUN server as written in settings: "stun:host", "stun:host:port" or
// "stun:[IPv6]:port". Header only: the configuration checks it and the WebRTC stack reads it.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <utility>

namespace trevanik {

// Host and port (3478 when none is written); nothing for any other form.
inline std::optional<std::pair<std::string, int>> parseStunUrl(const std::string& url) {
    static const std::string kScheme = "stun:";
    if (url.rfind(kScheme, 0) != 0) return std::nullopt;
    std::string rest = url.substr(kScheme.size());
    std::string host;
    std::optional<std::string> port;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of("/?#@ []") != std::string::npos) return std::nullopt;
    int number = 3478;
    if (port) {
        auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
        if (ec != std::errc() || end != port->data() + port->size() || number < 1 ||
            number > 65535) {
            return std::nullopt;
        }
    }
    return std::pair{host, number};
}

}  // namespace trevanik
