// The address key a connection from a peer would have, the peer named as tests write it: an
// address ("10.0.0.1", "fe80::1%lo") or an endpoint ("10.0.0.1:40001", "[2001:db8::1]:40001").
// Where the server takes it from the accepted socket, a test takes it from this text.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/address_key.h"

namespace trevanik::testing {

inline AddressKey peerKey(std::string_view text) {
    std::string_view host = text;
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') - 1);
    } else if (const auto colon = host.find(':');
               colon != std::string_view::npos &&
               host.find(':', colon + 1) == std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return AddressKey(boost::asio::ip::make_address(std::string(host)));
}

}  // namespace trevanik::testing
