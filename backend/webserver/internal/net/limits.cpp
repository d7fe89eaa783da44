#include "backend/webserver/internal/net/limits.h"

#include <algorithm>

namespace trevanik::webserver::net {

ConnectionCounts::Key ConnectionCounts::keyOf(const boost::asio::ip::address& address) {
    namespace ip = boost::asio::ip;
    const ip::address_v6 v6 =
        address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()) : address.to_v6();
    Key key = v6.to_bytes();
    if (!v6.is_v4_mapped()) std::fill(key.begin() + 8, key.end(), 0);
    return key;
}

ConnectionCounts::Taken ConnectionCounts::take(const Key& key, std::size_t maxTotal,
                                               std::size_t maxPerAddress) {
    std::lock_guard lock(mu_);
    if (total_ >= maxTotal) return Taken::ServerFull;
    std::size_t& fromAddress = perAddress_[key];
    if (fromAddress >= maxPerAddress) return Taken::AddressFull;
    ++fromAddress;
    ++total_;
    return Taken::Yes;
}

void ConnectionCounts::release(const Key& key) {
    std::lock_guard lock(mu_);
    --total_;
    auto it = perAddress_.find(key);
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

bool ByteBudget::take(std::size_t bytes, std::size_t limit) {
    std::lock_guard lock(mu_);
    if (bytes > limit || held_ > limit - bytes) return false;
    held_ += bytes;
    return true;
}

void ByteBudget::give(std::size_t bytes) {
    std::lock_guard lock(mu_);
    held_ -= std::min(bytes, held_);
}

}  // namespace trevanik::webserver::net
