/*
 * Finds the address to log for a request: the first of CF-Connecting-IP and X-Real-IP whose
 * trimmed value parses as an IP address, then the first such comma-separated piece of
 * X-Forwarded-For, and otherwise the host part of the socket's remote address.
 */
#include "backend/webserver/internal/websocket/client_address.h"

#include <arpa/inet.h>

#include <cctype>
#include <string_view>

namespace trevanik::webserver::websocket {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool isIP(std::string_view text) {
    // The system's parser stops at a NUL: text after one would pass unseen.
    if (text.find('\0') != std::string_view::npos) return false;
    // Copied because inet_pton needs a NUL-terminated string; 16 bytes hold an IPv6 address.
    std::string s(text);
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string hostOf(std::string_view hostPort) {
    // A bracketed IPv6 form loses its brackets only with a port: "[::1]:8080" gives "::1", while
    // "[::1]" stays as it is.
    if (!hostPort.empty() && hostPort.front() == '[') {
        auto close = hostPort.find(']');
        if (close != std::string_view::npos && close + 1 < hostPort.size() &&
            hostPort[close + 1] == ':') {
            return std::string(hostPort.substr(1, close - 1));
        }
        return std::string(hostPort);
    }
    auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos || hostPort.find(':') != colon)
        return std::string(hostPort);
    return std::string(hostPort.substr(0, colon));
}

}  // namespace

std::string getClientIP(const Request& req) {
    for (std::string_view name : {"CF-Connecting-IP", "X-Real-IP"}) {
        auto value = trim(req.header(name));
        if (!value.empty() && isIP(value)) return std::string(value);
    }
    std::string_view forwarded = req.header("X-Forwarded-For");
    while (!forwarded.empty()) {
        auto comma = forwarded.find(',');
        auto piece = trim(forwarded.substr(0, comma));
        if (!piece.empty() && isIP(piece)) return std::string(piece);
        if (comma == std::string_view::npos) break;
        forwarded.remove_prefix(comma + 1);
    }
    std::string host = hostOf(req.remoteAddr);
    return host == "::1" ? "127.0.0.1" : host;
}

}  // namespace trevanik::webserver::websocket
