#include "base/address_key.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

namespace trevanik {
namespace {

AddressKey keyOf(const std::string& peer) {
    return AddressKey(boost::asio::ip::make_address(peer));
}

// An IPv4 peer counts by its address, in whichever form the listener gives it; an IPv6 peer by its
// /64 network, whatever its zone.
TEST(AddressKey, IPv4CountsByItsAddressAndIPv6ByItsNetwork) {
    const struct {
        std::string peer;
        std::string key;
    } cases[] = {
        {"127.66.6.6", "127.66.6.6"},
        {"::ffff:127.66.6.6", "127.66.6.6"},
        {"10.0.0.7", "10.0.0.7"},
        {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"fe80::1", "fe80::/64"},
        {"fe80::1%1", "fe80::/64"},
        {"fe80::2:3:4:5%2", "fe80::/64"},
        // IPv4 embedded otherwise than mapped is an IPv6 address like any other.
        {"64:ff9b::10.0.0.7", "64:ff9b::/64"},
    };
    for (const auto& c : cases) EXPECT_EQ(keyOf(c.peer).text(), c.key) << c.peer;
}

TEST(AddressKey, PeersOfOneUnitShareOneKeyAndNoneSharesTheKeyOfNoPeer) {
    EXPECT_EQ(keyOf("10.0.0.7"), keyOf("::ffff:10.0.0.7"));
    EXPECT_EQ(keyOf("fe80::1%1"), keyOf("fe80::1"));
    EXPECT_EQ(keyOf("fe80::1%1"), keyOf("fe80::9%2"));
    EXPECT_EQ(keyOf("2001:db8:1:2::1"), keyOf("2001:db8:1:2:ffff::9"));
    EXPECT_NE(keyOf("2001:db8:1:2::1"), keyOf("2001:db8:1:3::1"));
    EXPECT_NE(keyOf("127.0.0.1"), keyOf("::1"));
    EXPECT_NE(keyOf("0.0.0.0"), keyOf("::"));
    // Lines and records that no connection set off count apart from every peer, ::1 included.
    EXPECT_EQ(AddressKey().text(), "(no address)");
    for (const char* peer : {"::", "::1", "0.0.0.0"}) EXPECT_NE(AddressKey(), keyOf(peer)) << peer;
}

}  // namespace
}  // namespace trevanik
