/*
 * Walks the system's interface list and collects each IPv4 address, IPv4-mapped IPv6 ones
 * included, as dotted text, skipping loopback. The unique_ptr frees the list on every return.
 */
#include "backend/webserver/local_ips.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace trevanik::webserver {

std::vector<std::string> getLocalIPs() {
    std::vector<std::string> ips;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return ips;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr) continue;
        in_addr v4{};
        if (ifa->ifa_addr->sa_family == AF_INET) {
            v4 = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
            // Only an IPv4-mapped IPv6 address (::ffff:a.b.c.d) carries an IPv4 address, in its
            // last four bytes.
            if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
            std::memcpy(&v4, v6.s6_addr + 12, 4);
        } else {
            continue;
        }
        if ((ntohl(v4.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) ips.emplace_back(text);
    }
    return ips;
}

}  // namespace trevanik::webserver
