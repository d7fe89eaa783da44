// The client's address as a request gives it: the proxy headers the hub reads for its logs, the
// remote endpoint, and the unit in which that endpoint's connections and live-preview sessions
// are counted. Lines of the input: CF-Connecting-IP, X-Real-IP, X-Forwarded-For, the remote
// endpoint ("ip:port" or "[ip]:port").
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/webserver/internal/websocket/client_address.h"
#include "base/address_key.h"

namespace {

// A key of an IPv6 network keeps only its first 64 bits; one of an IPv4 address is its mapped
// form.
void checkKey(const trevanik::AddressKey& key) {
    constexpr std::array<unsigned char, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped.begin(), mapped.end(), key.begin())) return;
    if (std::any_of(key.begin() + 8, key.end(), [](unsigned char b) { return b != 0; })) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trevanik;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view lines[4];
    for (auto& line : lines) {
        const auto newline = input.find('\n');
        line = input.substr(0, newline);
        input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    }
    webserver::Request req;
    const char* names[] = {"CF-Connecting-IP", "X-Real-IP", "X-Forwarded-For"};
    for (int i = 0; i < 3; ++i) {
        if (!lines[i].empty()) req.headers.emplace_back(names[i], std::string(lines[i]));
    }
    req.remoteAddr = std::string(lines[3]);

    const std::string ip = webserver::websocket::getClientIP(req);
    // Nothing but a piece of what the client sent, or the loopback address.
    const bool fromInput = std::any_of(std::begin(lines), std::end(lines), [&](auto line) {
        return line.find(ip) != std::string_view::npos;
    });
    if (!fromInput && ip != "127.0.0.1") std::abort();
    // An address that a header gave is a whole address, with nothing after it.
    webserver::Request peerOnly;
    peerOnly.remoteAddr = req.remoteAddr;
    if (ip != webserver::websocket::getClientIP(peerOnly) && !addressKeyOf(ip)) std::abort();
    if (auto key = addressKeyOf(req.remoteAddr)) checkKey(*key);
    if (auto key = addressKeyOf(ip)) checkKey(*key);
    return 0;
}
