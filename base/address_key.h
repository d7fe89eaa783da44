// The unit in which clients are counted by their address: one IPv4 address, or one IPv6 /64
// network, which one host (one user's line) commonly holds whole.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace trevanik {

// An address as 16 bytes: IPv4 in its IPv6-mapped form, IPv6 with its last 64 bits zero.
using AddressKey = std::array<unsigned char, 16>;

// From the 16 bytes of an IPv6 address (an IPv4 one in its mapped form).
AddressKey addressKey(const std::array<unsigned char, 16>& ipv6);

// From an address as text ("192.0.2.1", "2001:db8::1") or an endpoint ("192.0.2.1:80",
// "[2001:db8::1]:80"); none for anything else.
std::optional<AddressKey> addressKeyOf(std::string_view text);

// The key as text: "192.0.2.1" for IPv4, "2001:db8::/64" for an IPv6 network.
std::string addressKeyText(const AddressKey& key);

}  // namespace trevanik
