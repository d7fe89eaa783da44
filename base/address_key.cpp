/*
 * Turns a peer's address into its 16-byte counting key and back into text, so IPv4 and IPv6 keys
 * share one comparable form.
 */
#include "base/address_key.h"

#include <algorithm>

namespace trevanik {

AddressKey::AddressKey(const boost::asio::ip::address& peer) : peer_(true) {
    namespace ip = boost::asio::ip;
    if (peer.is_v4()) {
        bytes_ = ip::make_address_v6(ip::v4_mapped, peer.to_v4()).to_bytes();
        return;
    }
    const ip::address_v6 v6 = peer.to_v6();
    bytes_ = v6.to_bytes();  // without its zone
    // Zeroing bytes 8 to 15 keeps only the /64 prefix: 2001:db8::5 and 2001:db8::9 give one key.
    if (!v6.is_v4_mapped()) std::fill(bytes_.begin() + 8, bytes_.end(), 0);
}

std::string AddressKey::text() const {
    namespace ip = boost::asio::ip;
    if (!peer_) return "(no address)";
    const ip::address_v6 v6(bytes_);
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
    return v6.to_string() + "/64";
}

}  // namespace trevanik
