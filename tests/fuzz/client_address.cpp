// The client's address as a request gives it: the proxy headers the hub reads for its logs, and
// the peer's endpoint with the key under which its connections, commands, commits, log lines and
// live-preview sessions are counted. Lines of the input: CF-Connecting-IP, X-Real-IP,
// X-Forwarded-For, the peer's endpoint ("ip:port" or "[ip]:port", with a zone as in
// "[fe80::1%lo]:50000", an IPv4 peer also in its mapped form "[::ffff:192.0.2.7]:80").
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "backend/webserver/internal/websocket/client_address.h"
#include "base/address_key.h"

namespace {

namespace ip = boost::asio::ip;
using trevanik::AddressKey;

// The host of an endpoint's text; the whole text when it names no port.
std::string hostOf(std::string_view endpoint) {
    if (!endpoint.empty() && endpoint.front() == '[') {
        const auto close = endpoint.find(']');
        return std::string(endpoint.substr(1, close == std::string_view::npos ? close : close - 1));
    }
    const auto colon = endpoint.find(':');
    if (colon != std::string_view::npos &&
        endpoint.find(':', colon + 1) == std::string_view::npos) {
        return std::string(endpoint.substr(0, colon));
    }
    return std::string(endpoint);
}

// The key of a peer is its unit's whatever form the listener gives the peer in: an IPv4 address
// alone or mapped, an IPv6 address with any zone and any last 64 bits. Its text names that unit
// again, and no peer has the key of none.
void checkKey(const ip::address& peer) {
    const AddressKey key(peer);
    if (key == AddressKey()) std::abort();
    const std::string text = key.text();
    boost::system::error_code ec;
    if (peer.is_v4() || peer.to_v6().is_v4_mapped()) {
        const ip::address_v4 v4 =
            peer.is_v4() ? peer.to_v4() : ip::make_address_v4(ip::v4_mapped, peer.to_v6());
        if (AddressKey(ip::address(v4)) != key) std::abort();
        if (AddressKey(ip::address(ip::make_address_v6(ip::v4_mapped, v4))) != key) std::abort();
        const ip::address named = ip::make_address(text, ec);
        if (ec || AddressKey(named) != key) std::abort();
        return;
    }
    ip::address_v6 v6 = peer.to_v6();
    if (!text.ends_with("/64")) std::abort();
    const ip::address named = ip::make_address(text.substr(0, text.size() - 3), ec);
    if (ec || AddressKey(named) != key) std::abort();
    auto bytes = v6.to_bytes();
    std::reverse(bytes.begin() + 8, bytes.end());
    bytes[15] ^= 1;
    ip::address_v6 sibling(bytes, v6.scope_id() + 1);  // another host of its network, zone
    if (sibling.is_v4_mapped()) return;                // ::ffff:0:0/64 holds the mapped ones
    if (AddressKey(ip::address(sibling)) != key) std::abort();
    v6.scope_id(0);
    if (AddressKey(ip::address(v6)) != key) std::abort();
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
    boost::system::error_code ec;
    if (ip != webserver::websocket::getClientIP(peerOnly)) {
        (void)ip::make_address(ip, ec);
        if (ec) std::abort();
    }
    // A peer is an address; text that names none is no connection's.
    const std::string host = hostOf(lines[3]);
    if (host.find('\0') != std::string::npos) return 0;
    const ip::address peer = ip::make_address(host, ec);
    if (!ec) checkKey(peer);
    return 0;
}
