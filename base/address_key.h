// The unit in which clients are counted by their address: one IPv4 address, or one IPv6 /64
// network, which one host (one user's line) commonly holds whole. A key is made once, from the
// peer's address when its connection is accepted, and handed to every rule that counts clients:
// none of them reads an address's text again.
#pragma once

#include <array>
#include <compare>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace trevanik {

class AddressKey {
  public:
    // No peer's: the key of lines and records that no connection set off.
    AddressKey() = default;
    // The peer's: an IPv4 address (also in its IPv6-mapped form, as a dual-stack listener gives
    // it) is a key of its own, an IPv6 address counts by its /64 network. A zone ("fe80::1%lo")
    // is no part of it: a link-local client is one network, whichever interface it comes over.
    explicit AddressKey(const boost::asio::ip::address& peer);

    // "192.0.2.1" for IPv4, "2001:db8::/64" for an IPv6 network, "(no address)" for none.
    std::string text() const;

    friend bool operator==(const AddressKey&, const AddressKey&) = default;
    friend std::strong_ordering operator<=>(const AddressKey&, const AddressKey&) = default;

  private:
    bool peer_ = false;
    // IPv4 in its IPv6-mapped form, IPv6 with its last 64 bits zero.
    std::array<unsigned char, 16> bytes_{};
};

}  // namespace trevanik
